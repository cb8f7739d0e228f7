"""The masked PPO example as a user runs it: where its results go, and how
a run is stopped."""
import pathlib
import re
import signal

from harness.example_process import ExampleProcess, wait_until_gone

SMALL = ["--batch", "200", "--minibatch", "100"]


def test_results_are_written_under_the_run_folder(tmp_path):
    run = ExampleProcess("train_masked_ppo.py", "--iterations", 2, *SMALL, "--out", tmp_path)
    try:
        code, out, err = run.finish(timeout=600)
    finally:
        run.kill()
    assert code == 0, out + err
    folder = pathlib.Path(re.search(r"results \(RLlib's progress.csv, result.json, TensorBoard events\): (.+)",
                                    out).group(1))
    assert folder.parent == tmp_path.resolve() / "results"
    assert len((folder / "progress.csv").read_text().splitlines()) == 3  # header and two iterations
    assert list(folder.glob("events.out.tfevents.*"))
    assert "gputil" not in out + err
    assert "(inputs observation float32 [1, 6], action_mask float64 [1, 6]; outputs vf_preds, action_dist_inputs)" \
        in out


def test_sigterm_stops_the_run_with_one_line_and_nothing_left(tmp_path):
    run = ExampleProcess("train_masked_ppo.py", "--iterations", 500, *SMALL, "--out", tmp_path)
    try:
        run.wait_for_line("   1  ", timeout=600)
        assert len(run.marked_processes()) > 1
        run.proc.send_signal(signal.SIGTERM)
        code, out, err = run.finish(timeout=120)
    finally:
        run.kill()
    assert code == 143
    assert err.strip() == "stopped by SIGTERM: run stopped, Ray shut down"
    assert wait_until_gone(run, timeout=30) == []
