#!/usr/bin/python3
"""quon sweep --engine slurm under a real single-node Slurm: a private munged, slurmctld and
slurmd (their own key, socket, ports, state and logs in a temporary directory) are started,
the written sweep.sbatch is submitted with sbatch --wait, and the merged summary must equal the
local engine's byte for byte. The daemons are stopped at the end.

    tests/sweep/slurm_test.py --quon build/quon

Exits 77 (skipped) where Debian's slurm-wlm and munge are not installed or this is not root.
"""
import argparse
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SMALL = SOURCE / "tests" / "fixtures" / "sweep" / "small.toml"
TOOLS = ["/usr/sbin/munged", "/usr/sbin/mungekey", "/usr/sbin/slurmctld", "/usr/sbin/slurmd",
         "/usr/bin/sbatch", "/usr/bin/sinfo"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        if check():
            return
        time.sleep(0.2)
    raise RuntimeError(f"{what} did not come up in {seconds} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quon", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0 or not all(os.access(t, os.X_OK) for t in TOOLS):
        print("skipped: needs root and Debian's slurm-wlm and munge")
        return 77
    work = pathlib.Path(tempfile.mkdtemp(prefix="quon-slurm-"))
    os.chmod(work, 0o755)
    host = socket.gethostname()
    sock = work / "munge.socket"
    conf = work / "slurm.conf"
    env = dict(os.environ, SLURM_CONF=str(conf))
    daemons = []
    try:
        subprocess.run(["/usr/sbin/mungekey", "--create", "--keyfile", str(work / "munge.key")],
                       check=True)
        os.chmod(work / "munge.key", 0o600)
        daemons.append(subprocess.Popen(
            ["/usr/sbin/munged", "--foreground", "--force", f"--socket={sock}",
             f"--key-file={work / 'munge.key'}", f"--pid-file={work / 'munged.pid'}",
             f"--log-file={work / 'munged.log'}", f"--seed-file={work / 'munge.seed'}"],
            start_new_session=True, stderr=subprocess.DEVNULL))
        wait_for("munged", sock.exists)
        for d in ("state", "spool"):
            (work / d).mkdir()
        cpus = min(os.cpu_count() or 1, 4)
        conf.write_text(f"""ClusterName=quontest
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={sock}
CredType=cred/munge
StateSaveLocation={work / 'state'}
SlurmdSpoolDir={work / 'spool'}
SlurmctldPidFile={work / 'slurmctld.pid'}
SlurmdPidFile={work / 'slurmd.pid'}
SlurmctldLogFile={work / 'slurmctld.log'}
SlurmdLogFile={work / 'slurmd.log'}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SwitchType=switch/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MaxArraySize=1001
NodeName={host} NodeAddr=127.0.0.1 CPUs={cpus} State=UNKNOWN
PartitionName=quontest Nodes={host} Default=YES MaxTime=INFINITE State=UP
""")
        daemons.append(subprocess.Popen(["/usr/sbin/slurmctld", "-D", "-i", "-f", str(conf)],
                                        env=env, start_new_session=True,
                                        stderr=subprocess.DEVNULL))
        daemons.append(subprocess.Popen(["/usr/sbin/slurmd", "-D", "-f", str(conf)], env=env,
                                        start_new_session=True, stderr=subprocess.DEVNULL))

        def idle():
            r = subprocess.run(["/usr/bin/sinfo", "-h", "-o", "%t"], env=env,
                               capture_output=True, text=True)
            return r.returncode == 0 and r.stdout.strip() in ("idle", "mix")
        wait_for("the Slurm node", idle)

        vary = ["--vary", "ventilation.air_changes_per_h=0.5,1,2",
                "--vary", "deposition.friction_velocity_m_s=log:0.001:0.1:3",
                "--vary", "initial.gmd_um=lin:0.01:0.05:3"]
        local, array = work / "local", work / "array"
        subprocess.run([args.quon, "sweep", str(SMALL), *vary, "--out", str(local)], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([args.quon, "sweep", str(SMALL), *vary, "--out", str(array),
                        "--engine", "slurm", "--block", "4", "--jobs", "2"], check=True)
        text = (array / "sweep.sbatch").read_text()
        assert "#SBATCH --array=0-6%2" in text, text
        subprocess.run(["/usr/bin/sbatch", "--wait", str(array / "sweep.sbatch")], env=env,
                       check=True, timeout=240)
        subprocess.run([args.quon, "collect", str(array)], check=True)
        outs = sorted(p.name for p in array.glob("slurm-*.out"))
        same = (array / "sweep-summary.csv").read_bytes() == (local / "sweep-summary.csv").read_bytes()
        print(f"{len(outs)} array tasks ran; summary {'equal to' if same else 'DIFFERS from'} "
              "the local engine's")
        return 0 if same and len(outs) == 7 else 1
    finally:
        for p in reversed(daemons):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in reversed(daemons):
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        if os.environ.get("QUON_KEEP_SLURM") is None:
            subprocess.run(["rm", "-rf", str(work)])
        else:
            print("kept", work)


if __name__ == "__main__":
    sys.exit(main())
