"""End to end through tools' wren_invoke: the command surface on the real state and platform."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from invoke import invoke

BINARY = os.environ["WREN_INVOKE"]


class CommandSurface(unittest.TestCase):
    def test_decoding_failures_and_unknown_names(self):
        answers = invoke(BINARY, [
            ("List_serial", {}),
            ("poll_serial", {}),
            ("poll_serial", {"sessionId": -1}),
            ("poll_serial", {"sessionId": 1.5}),
            ("poll_serial", {"sessionId": 1}),
            ("disconnect_serial", {"sessionId": 0}),
        ])
        self.assertEqual(answers[1], ("error", "Command List_serial not found"))
        self.assertEqual(answers[2], ("error", "invalid args `sessionId` for command `poll_serial`: "
                                               "command poll_serial missing required key sessionId"))
        self.assertEqual(answers[3], ("error", "invalid args `sessionId` for command `poll_serial`: "
                                               "invalid value: integer `-1`, expected u64"))
        self.assertEqual(answers[4], ("error", "invalid args `sessionId` for command `poll_serial`: "
                                               "invalid type: floating point `1.5`, expected u64"))
        self.assertEqual(answers[5], ("error", "The serial session is closed."))
        self.assertEqual(answers[6], ("error", "The serial session is closed."))


class InputLines(unittest.TestCase):
    """Calls are cut at line feeds wherever the reads of the input fall."""

    def answers(self, pieces):
        """The driver's answer lines to `pieces` of input written one after the other, each written
        once the driver has had time to read the one before."""
        process = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        for piece in pieces:
            process.stdin.write(piece)
            process.stdin.flush()
            time.sleep(0.05)
        out, _ = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0)
        return sorted(json.loads(line)["id"] for line in out.splitlines())

    def test_lines_across_reads(self):
        def call(number, padding=0):
            return json.dumps({"id": number, "command": "poll_serial",
                               "args": {"sessionId": 1, "pad": "x" * padding}}).encode()
        long_call = call(3, 3 << 20)  # longer than one read of the input
        cases = [
            ("several calls in one read", [call(1) + b"\n" + call(2) + b"\n"], [1, 2]),
            ("a call split over reads", [call(1)[:9], call(1)[9:] + b"\n" + call(2)[:3], call(2)[3:] + b"\n"],
             [1, 2]),
            ("carriage returns and blank lines", [b"\r\n  \n" + call(1) + b"\r\n\n" + call(2) + b"\r\n"], [1, 2]),
            ("a last line without a line feed", [call(1) + b"\n" + call(2)], [1, 2]),
            ("a line longer than a read", [call(1) + b"\n" + long_call[:100], long_call[100:] + b"\n" + call(4)],
             [1, 3, 4]),
        ]
        for name, pieces, ids in cases:
            with self.subTest(name):
                self.assertEqual(self.answers(pieces), ids)


class RefusedLines(unittest.TestCase):
    """A line the reader refuses is answered with its error, under the line's id whenever that id
    can be read (a caller waits on it), under null only when it cannot."""

    def test_the_answer_carries_every_readable_id(self):
        deep = "[" * 130 + "]" * 130
        cases = [
            ("a number id before a number out of range",
             '{"id": 7, "command": "poll_serial", "args": {"sessionId": 1e400}}', 7, "number out of range at line 1 column 63"),
            ("a string id after a number out of range",
             '{"command": "poll_serial", "args": {"sessionId": 1e400}, "id": "call-8"}', "call-8",
             "number out of range at line 1 column 54"),
            ("a number id before too deep a nesting",
             '{"id": 9, "command": "poll_serial", "args": {"a": %s}}' % deep, 9, "recursion limit exceeded at line 1 column 176"),
            ("a string id after too deep a nesting",
             '{"command": "poll_serial", "args": {"a": %s}, "id": "deep"}' % deep, "deep",
             "recursion limit exceeded at line 1 column 167"),
            ("an id whose key is escaped", '{"\\u0069d": 10, "args": [1e400]}', 10, "number out of range at line 1 column 30"),
            ("an object id, written back compactly with its keys in order",
             '{"id": {"b": 1, "a": [2, "x"]}, "args": 1e400}', {"a": [2, "x"], "b": 1}, "number out of range at line 1 column 45"),
            ("the last of a repeated id", '{"id": 1, "id": 2, "args": 1e400}', 2, "number out of range at line 1 column 32"),
            ("a number id before a line cut short",
             '{"id": 11, "command": "poll_serial", "args": {"sessionId": 1,', 11, "EOF while parsing a value at line 1 column 61"),
            ("a string id before a bare word", '{"id": "twelve", "command": poll_serial}', "twelve",
             "expected value at line 1 column 29"),
            ("an id followed by garbage", '{"id": 13 x}', 13, "expected `,` or `}` at line 1 column 11"),
            ("a line that is no JSON", 'poll_serial 1', None, "expected value at line 1 column 1"),
            ("a line that is no object", '[1e400, {"id": 14}]', None, "number out of range at line 1 column 6"),
            ("an id out of range", '{"id": 1e400, "command": "poll_serial"}', None, "number out of range at line 1 column 12"),
            ("an id cut short", '{"command": "poll_serial", "id": "fif', None, "EOF while parsing a string at line 1 column 37"),
            ("an id nested too deep", '{"id": %s}' % deep, None, "recursion limit exceeded at line 1 column 134"),
            ("an id with bytes after it", '{"id": 16x, "command": "poll_serial"}', None, "expected `,` or `}` at line 1 column 10"),
            ("an id after a member cut short", '{"args": {"a": "b}, "id": 17', None, "expected `,` or `}` at line 1 column 22"),
        ]
        lines = "".join(line + "\n" for _, line, _, _ in cases)
        done = subprocess.run([BINARY], input=lines, capture_output=True, text=True, timeout=60, check=True)
        answers = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual(len(answers), len(cases), done.stdout)
        for (name, _, id, error), answer in zip(cases, answers):
            with self.subTest(name):
                self.assertEqual(answer, {"id": id, "error": error})


DOCUMENT = {
    "version": 1, "source": "control", "port": "COM3", "identity": "USB\\VID_0403&PID_6001\\A1",
    "startedAt": "2026-12-15T10:00:00.000Z", "dropped": 0, "discarded": 2,
    "records": [
        {"sequence": 1, "elapsedMs": 12, "direction": "TX", "bytes": [112, 105, 110, 103]},
        {"sequence": 2, "elapsedMs": 12.5, "direction": "RX", "bytes": [], "status": 0, "transferred": 0,
         "note": "ignored"},
    ],
}

COMPACT = ('{"version":1,"source":"control","port":"COM3","identity":"USB\\\\VID_0403&PID_6001\\\\A1",'
           '"startedAt":"2026-12-15T10:00:00.000Z","dropped":0,"discarded":2,"records":['
           '{"sequence":1,"elapsedMs":12.0,"direction":"TX","bytes":[112,105,110,103],"status":null,'
           '"transferred":null},'
           '{"sequence":2,"elapsedMs":12.5,"direction":"RX","bytes":[],"status":0,"transferred":0}]}')


class SessionFiles(unittest.TestCase):
    def test_save_writes_the_compact_form_and_open_reads_it_back(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "session.wrenport")
            saved = invoke(BINARY, [("save_session_file", {"document": DOCUMENT})], choose=path)
            self.assertEqual(saved[1], ("ok", True))
            with open(path, "rb") as f:
                self.assertEqual(f.read().decode(), COMPACT)
            self.assertEqual(os.listdir(folder), ["session.wrenport"])
            opened = invoke(BINARY, [("open_session_file", {})], choose=path)
            self.assertEqual(opened[1][0], "ok")
            self.assertEqual(json.dumps(opened[1][1], separators=(",", ":")), COMPACT)

    def test_cancelled_dialogs(self):
        answers = invoke(BINARY, [("save_session_file", {"document": DOCUMENT}), ("open_session_file", {})])
        self.assertEqual(answers, {1: ("ok", False), 2: ("ok", None)})

    def test_failure_texts_reach_the_caller_unchanged(self):
        with tempfile.TemporaryDirectory() as folder:
            bad = os.path.join(folder, "bad.wrenport")
            with open(bad, "w") as f:
                f.write('{"version":1,"version":1}')
            missing = os.path.join(folder, "missing.wrenport")
            invalid = dict(DOCUMENT, port="COM0")
            answers = invoke(BINARY, [("open_session_file", {})], choose=bad)
            self.assertEqual(answers[1], ("error", "Invalid Wrenport session file. duplicate field `version` "
                                                   "at line 1 column 22"))
            answers = invoke(BINARY, [("open_session_file", {})], choose=missing)
            self.assertEqual(answers[1], ("error", "Could not open the session. No such file or directory "
                                                   "(os error 2)"))
            target = os.path.join(folder, "new.wrenport")
            answers = invoke(BINARY, [("save_session_file", {"document": invalid})], choose=target)
            self.assertEqual(answers[1], ("error", "Invalid session metadata or record count."))
            self.assertFalse(os.path.exists(target))
            answers = invoke(BINARY, [("save_session_file", {"document": dict(DOCUMENT, version="1")})],
                             choose=target)
            self.assertEqual(answers[1], ("error", "invalid args `document` for command `save_session_file`: "
                                                   "invalid type: string \"1\", expected u32"))


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(__file__))
    unittest.main()
