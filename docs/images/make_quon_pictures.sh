#!/bin/sh
# Remakes the pictures of the quon chapter of the user guide from runs of the examples.
#   sh docs/images/make_quon_pictures.sh     (from the top of the source tree, after a build)
# QUON names the quon program (default build/quon); the runs go to a temporary folder.
set -eu
QUON=${QUON:-build/quon}
PLOT=tools/quon-plot
OUT=docs/images
RUNS=$(mktemp -d)
trap 'rm -rf "$RUNS"' EXIT

# (1) A cooking aerosol's decay: the airborne number over the hour after cooking.
"$QUON" run examples/kitchen-cooking.qprj --every 60 --out "$RUNS/cooking" --quiet
"$PLOT" "$RUNS/cooking/kitchen-cooking.summary.csv" --y number_cm3 \
    --label "$RUNS/cooking/kitchen-cooking.summary.csv=kitchen after cooking" \
    -o "$OUT/cooking-decay.png"

# (2) Three ventilation rates in one plot.
for ach in 0.5 2 6; do
    "$QUON" run examples/room.qprj --every 60 --out "$RUNS/ach-$ach" --quiet \
        --set ventilation.air_changes_per_h=$ach
done
"$PLOT" "$RUNS"/ach-0.5/room.summary.csv "$RUNS"/ach-2/room.summary.csv \
    "$RUNS"/ach-6/room.summary.csv --y number_cm3 \
    --label "$RUNS/ach-0.5/room.summary.csv=0.5 /h" \
    --label "$RUNS/ach-2/room.summary.csv=2 /h" \
    --label "$RUNS/ach-6/room.summary.csv=6 /h" \
    -o "$OUT/ventilation-three.png"

# (3) Which friction velocity matches a measured decay of 2.1 per hour? A dilute aerosol (1e4
# #/cm3, so coagulation is left out) in the room with 1.5 air changes per hour, the rest of the
# measured decay being deposition.
for u in 0.05 0.12 0.18; do
    "$QUON" run examples/room.qprj --every 60 --out "$RUNS/u-$u" --quiet \
        --set coagulation.kernel=none --set initial.number_cm3=1e4 \
        --set ventilation.air_changes_per_h=1.5 --set deposition.friction_velocity_m_s=$u
done
"$PLOT" "$RUNS"/u-0.05/room.summary.csv "$RUNS"/u-0.12/room.summary.csv \
    "$RUNS"/u-0.18/room.summary.csv --y number_cm3 --normalise \
    --decay "2.1=measured decay, 2.1 /h" \
    --label "$RUNS/u-0.05/room.summary.csv=u* = 0.05 m/s" \
    --label "$RUNS/u-0.12/room.summary.csv=u* = 0.12 m/s" \
    --label "$RUNS/u-0.18/room.summary.csv=u* = 0.18 m/s" \
    -o "$OUT/decay-match.png"

# (4) The cooking event with sources, outdoor air and a filter switched on at 30 minutes.
"$QUON" run examples/kitchen-event.toml --out "$RUNS/event" --quiet
"$PLOT" "$RUNS/event/kitchen-event.summary.csv" --y number_cm3 -o "$OUT/kitchen-event.png"

# (5) The run report of the kitchen event and the reports of two sweeps of it, a full grid and a
# Latin-hypercube sample, as headless Chromium (found on PATH) shows them. The runs are made in
# their folders by the name quon, so that the pages show the commands as a user types them.
CHROMIUM=${CHROMIUM:-$(command -v chromium)}
REPORT=$(pwd)/tools/quon-report
BIN=$(cd "$(dirname "$QUON")" && pwd)
sandbox=""
[ "$(id -u)" = 0 ] && sandbox=--no-sandbox  # the sandbox refuses to start as root
shot() {  # PAGE HEIGHT PNG
    profile=$(mktemp -d "$RUNS/profile.XXXXXX")
    "$CHROMIUM" --headless --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$profile" $sandbox --hide-scrollbars --window-size=900,"$2" \
        --screenshot="$3" "file://$1" 2>/dev/null
}
figures_only() {  # PAGE: the page without the parts above its figures, beside it as .figures.html
    /usr/bin/python3 -c 'import sys; t = open(sys.argv[1]).read()
a, b = t.index("<header>"), t.index("<section id=\"figures\">")
open(sys.argv[1][:-5] + ".figures.html", "w").write(t[:a] + t[b:])' "$1"
}
mkdir -p "$RUNS/report" "$RUNS/sweeps"
cp examples/kitchen-event.toml "$RUNS/report/"
(cd "$RUNS/report" && PATH="$BIN:$PATH" quon run kitchen-event.toml --every 60 --quiet)
"$REPORT" "$RUNS/report/kitchen-event"
shot "$RUNS/report/kitchen-event.report.html" 2250 "$OUT/report.png"
figures_only "$RUNS/report/kitchen-event.report.html"
shot "$RUNS/report/kitchen-event.report.figures.html" 1480 "$OUT/report-figures.png"
cp examples/kitchen-event.toml "$RUNS/sweeps/"
(cd "$RUNS/sweeps" && PATH="$BIN:$PATH" quon sweep kitchen-event.toml \
    --vary ventilation.air_changes_per_h=0.5,1,2 \
    --vary deposition.friction_velocity_m_s=log:0.001:0.1:3 \
    --vary source.stove.duration_s=300,900 --every 60 --out grid >/dev/null)
"$REPORT" "$RUNS/sweeps/grid"
shot "$RUNS/sweeps/grid/sweep.report.html" 2000 "$OUT/sweep-grid.png"
(cd "$RUNS/sweeps" && PATH="$BIN:$PATH" quon sweep kitchen-event.toml \
    --vary ventilation.air_changes_per_h=lin:0.2:6:2 \
    --vary deposition.friction_velocity_m_s=log:0.0005:0.05:2 --sample latin:30 --seed 7 \
    --every 60 --out sample >/dev/null)
"$REPORT" "$RUNS/sweeps/sample"
figures_only "$RUNS/sweeps/sample/sweep.report.html"
shot "$RUNS/sweeps/sample/sweep.report.figures.html" 1300 "$OUT/sweep-sample.png"

# (6) The top of the run reports of the two examples of zones, with the diagram of their zones
# and airflows: the home of four rooms and the worker's near field in a workshop.
for example in home near-field; do
    mkdir -p "$RUNS/zones-$example"
    cp "examples/$example.toml" "$RUNS/zones-$example/"
    (cd "$RUNS/zones-$example" && PATH="$BIN:$PATH" quon run "$example.toml" --quiet)
    "$REPORT" "$RUNS/zones-$example/$example"
done
shot "$RUNS/zones-home/home.report.html" 1180 "$OUT/report-home.png"
shot "$RUNS/zones-near-field/near-field.report.html" 1000 "$OUT/report-near-field.png"
