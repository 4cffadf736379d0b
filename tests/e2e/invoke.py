"""Runs the headless command driver and collects its answers by id."""

import json
import os
import subprocess


def invoke(binary, calls, choose=None, env=None, timeout=60):
    """Sends `calls` (a list of (command, args)) and returns {id: ("ok"|"error", value)}."""
    lines = [json.dumps({"id": i, "command": c, "args": a}) for i, (c, a) in enumerate(calls, start=1)]
    argv = [binary] + (["--choose", choose] if choose is not None else [])
    run_env = dict(os.environ)
    run_env.update(env or {})
    done = subprocess.run(argv, input="\n".join(lines) + "\n", capture_output=True, text=True,
                          timeout=timeout, env=run_env, check=True)
    answers = {}
    for line in done.stdout.splitlines():
        answer = json.loads(line)
        kind = "ok" if "ok" in answer else "error"
        answers[answer["id"]] = (kind, answer[kind])
    assert len(answers) == len(calls), done.stdout
    return answers
