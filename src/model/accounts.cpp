// The list of pathways and the sums of a zone's accounts.
#include "src/model/accounts.h"

#include "src/model/sources.h"

namespace quon {

const std::array<PathwayInfo, pathway_count> pathways = {{
    {Pathway::coagulated, "coagulated", Direction::out, Pathway::coagulated, false,
     "lost to coagulation", "coagulation", true, false},
    {Pathway::deposited, "deposited", Direction::out, Pathway::deposited, true,
     "deposited onto all surfaces", "deposition", true, false},
    {Pathway::deposited_floor, "deposited_floor", Direction::part, Pathway::deposited, true,
     "deposited onto the floor", "deposition onto the floor", false, false},
    {Pathway::deposited_wall, "deposited_wall", Direction::part, Pathway::deposited, true,
     "deposited onto the walls", "deposition onto the walls", false, false},
    {Pathway::deposited_ceiling, "deposited_ceiling", Direction::part, Pathway::deposited, true,
     "deposited onto the ceiling", "deposition onto the ceiling", false, false},
    {Pathway::exhausted, "exhausted", Direction::out, Pathway::exhausted, true,
     "removed by the air change", "ventilation", true, false},
    {Pathway::filtered, "filtered", Direction::out, Pathway::filtered, true, "removed by filters",
     "filters", false, false},
    {Pathway::emitted, "emitted", Direction::in, Pathway::emitted, true, "emitted", "emission",
     false, false},
    {Pathway::infiltrated, "infiltrated", Direction::in, Pathway::infiltrated, true,
     "brought in with outdoor air", "outdoor air", false, false},
    {Pathway::captured, "captured", Direction::out, Pathway::captured, true,
     "captured by local exhausts", "local exhausts", false, false},
    {Pathway::transferred_in, "transferred_in", Direction::in, Pathway::transferred_in, true,
     "carried in from other zones", "air from other zones", false, true},
    {Pathway::transferred_out, "transferred_out", Direction::out, Pathway::transferred_out, true,
     "carried out to other zones", "other zones", false, true},
}};

int surface_index(Pathway p) {
    switch (p) {
    case Pathway::deposited_floor:
        return 0;
    case Pathway::deposited_wall:
        return 1;
    case Pathway::deposited_ceiling:
        return 2;
    default:
        return -1;
    }
}

void accounts_open(ZoneAccounts& a, int bins, double* deposited, double* exhausted,
                   std::initializer_list<Pathway> own) {
    a.bins = bins;
    a.row[static_cast<std::size_t>(Pathway::deposited)] = deposited;
    a.row[static_cast<std::size_t>(Pathway::exhausted)] = exhausted;
    for (const Pathway p : own) {
        const std::size_t i = static_cast<std::size_t>(p);
        if (a.row[i] != nullptr) continue;
        a.owned[i].assign(static_cast<std::size_t>(bins > 0 ? bins : 0), 0.0);
        a.row[i] = a.owned[i].data();
    }
}

Accounts accounts_totals(const ZoneAccounts& a, const double* pv, const LinearModel* model) {
    Accounts t;
    t.amount[static_cast<std::size_t>(Pathway::coagulated)].number_cm3 = a.coagulated_number_cm3;
    t.counted[static_cast<std::size_t>(Pathway::coagulated)] = true;
    for (const PathwayInfo& p : pathways)
        if (a[p.pathway] != nullptr) t.counted[static_cast<std::size_t>(p.pathway)] = true;
    const int n = a.bins;
    const std::vector<double>* const* shares = a.surface_share;
    for (const PathwayInfo& p : pathways) {
        if (!p.moves_volume) continue;
        Amount& sum = t[p.pathway];
        const double* row = a[p.pathway];
        if (row != nullptr) {
            for (int k = 0; k < n; ++k) {
                sum.number_cm3 += row[k] / pv[k];
                sum.volume_cm3_cm3 += row[k];
            }
            continue;
        }
        const int surface = surface_index(p.pathway);
        const double* whole = a[Pathway::deposited];
        if (surface >= 0 && shares[surface] != nullptr && whole != nullptr) {
            const std::vector<double>& share = *shares[surface];
            for (int k = 0; k < n; ++k) sum.number_cm3 += whole[k] * share[k] / pv[k];
            continue;
        }
        if (p.direction == Direction::part) t.known[static_cast<std::size_t>(p.pathway)] = false;
    }
    if (model == nullptr) return t;
    for (std::size_t j = 0; j < model->sources.size(); ++j) {
        double rate = 0;
        for (const double r : model->sources[j].number_per_s) rate += r;
        t.sources.push_back(
            {model->sources[j].name, a.source_before_cm3[j] + rate * a.source_on_s[j]});
    }
    return t;
}

} // namespace quon
