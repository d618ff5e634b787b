# Cells where short UDP timeouts bite, sourced by lab/run.
lab_run_idle() { :; }
