#!/usr/bin/env python3
"""Prints the performance rows from one bench/run.sh run: each figure beside its reference from the
same run, the ratio between them, and the goal. Usage: bench/summary.py RESULTS_FOLDER"""
import json
import os
import sys

folder = sys.argv[1]


def load(name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def benchmarks(name):
    """name of each benchmark (without the /real_time and /iterations suffixes) -> its entry."""
    data = load(name) or {"benchmarks": []}
    found = {}
    for entry in data["benchmarks"]:
        found.setdefault(entry["run_name"].split("/real_time")[0].split("/iterations")[0], entry)
    return found


def ms(entry, clock="real_time"):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry["time_unit"]]
    return entry[clock] * scale


rows = []


def row(what, now, reference, ratio, goal):
    rows.append((what, now, reference, ratio, goal))


startup = load("startup.json")
if startup:
    warm, first, ref = startup.get("warm"), startup.get("first"), startup.get("cutecom")
    ref_text = "CuteCom %.2f s" % ref["painted_s"] if ref else "-"
    for kind, figures, goal in (("warm", warm, "<= 0.5 s"), ("first start", first, "<= 1.0 s")):
        row("exec -> painted page (%s)" % kind, "%.2f s" % figures["painted_s"], ref_text,
            "%.1f x" % (figures["painted_s"] / ref["painted_s"]) if ref else "-", goal)
    row("CPU time to 3 s after paint (warm)", "%.2f s" % warm["cpu_s"], "CuteCom %.2f s" % ref["cpu_s"] if ref else "-",
        "%.1f x" % (warm["cpu_s"] / ref["cpu_s"]) if ref else "-", "-")
    row("memory 3 s after paint (warm)", "%.0f MiB PSS / %.0f RSS" % (warm["pss_kib"] / 1024, warm["rss_kib"] / 1024),
        "CuteCom %.0f / %.0f" % (ref["pss_kib"] / 1024, ref["rss_kib"] / 1024) if ref else "-",
        "%.1f x" % (warm["pss_kib"] / ref["pss_kib"]) if ref else "-", "<= 250 MiB PSS")

capture = benchmarks("control_throughput_bench.json").get("BM_ControlCapture")
if capture:
    cat = "cat %.0f MB/s" % capture["cat_MB/s"]
    row("Control capture, recording off", "%.0f MB/s" % capture["rec_off_MB/s"], cat,
        "%.2f x cat" % capture["rec_off_x_cat"], ">= 0.9 x cat")
    references = ", ".join("%s %.2f x" % (kind, capture[kind + "_x_cat"])
                           for kind in ("tio", "picocom") if kind + "_x_cat" in capture)
    row("Control capture, recording on (tmpfs)",
        "%.0f MB/s, %s" % (capture["rec_on_MB/s"], "complete" if capture["rec_complete"] else
                           "NOT complete (%d lost)" % capture["rec_lost"]),
        cat + (", " + references if references else ""), "%.2f x cat" % capture["rec_on_x_cat"],
        ">= 0.9 x cat, complete")

long_run = benchmarks("control_throughput_bench.json").get("BM_ControlCaptureLong")
if long_run:
    row("Control capture, recording on, %.0f s at a held rate" % (ms(long_run) / 1000),
        "%.1f MB/s, %s, %.1f GB recorded" % (long_run["rec_on_MB/s"], "complete" if long_run["rec_complete"] else
                                            "NOT complete (%d lost)" % long_run["rec_lost"], long_run["recorded_GB"]),
        "cat %.1f MB/s" % long_run["cat_MB/s"], "%.2f x cat" % long_run["rec_on_x_cat"], ">= 0.9 x cat, complete, 60 s")

pair = benchmarks("virtual_pair_bench.json").get("BM_PairAgainstBarePty")
if pair:
    row("virtual pair, A endpoint to B endpoint", "%.0f MB/s" % pair["pair_MB/s"],
        "bare pty %.0f MB/s; two bare ptys at once %.0f MB/s each (%.2f x bare)"
        % (pair["bare_MB/s"], pair["two_hops_MB/s"], pair["ceiling"]),
        "%.2f x bare" % pair["ratio"], ">= 0.8 x bare")

core = benchmarks("session_core_bench.json")
headroom = {}  # keep (1: parts kept, 0: closed parts removed) -> [(rate, entry)]
for name, entry in core.items():
    if name.startswith("BM_RecordingHeadroom/"):
        fields = dict(part.split(":") for part in name.split("/")[1:] if ":" in part)
        headroom.setdefault(int(fields["keep"]), []).append((int(fields["MBps"]), entry))
if headroom:
    def complete_up_to(keep):
        rates = [rate for rate, entry in headroom.get(keep, []) if entry["complete"]]
        return "%s MB/s" % max(rates) if rates else "none of the rates"
    # The writer's share is a whole run's only where the recording completed.
    at_300 = [entry for rate, entry in headroom.get(0, []) + headroom.get(1, []) if rate == 300 and entry["complete"]]
    reference = ("at 300 MB/s writer %.2f CPU, bare write(2) of the same lines %.2f"
                 % (at_300[0]["writer_cpu"], at_300[0]["bare_cpu"]) if at_300 else "-")
    row("recording writer headroom (pushed directly)",
        "complete up to %s with parts kept, %s with closed parts removed" % (complete_up_to(1), complete_up_to(0)),
        reference, "%.2f x bare" % at_300[0]["writer_x_bare"] if at_300 else "-", "complete at >= 300 MB/s")

control_send = benchmarks("control_send_bench.json").get("BM_ControlSend")
if control_send:
    row("Control send, queued -> written (200 sends)",
        "median %.2f ms, p95 %.2f ms, max %.1f ms" % (control_send["send_median_ms"], control_send["send_p95_ms"],
                                                      control_send["send_max_ms"]),
        "bare write(2) median %.3f ms" % control_send["bare_median_ms"], "-", "well under the 40 ms read time-out")

json_rows = benchmarks("json_bench.json")
invoke = load("invoke.json") or {}
save, save_ref = json_rows.get("BM_SaveSessionArgs/compact"), json_rows.get("BM_SaveSessionArgsRapidJson/compact")
for form, goal in (("python_spaced", "<= 1.3 x compact"), ("pretty_printed", "-")):
    spaced, spaced_ref = json_rows.get("BM_SaveSessionArgs/" + form), json_rows.get("BM_SaveSessionArgsRapidJson/" + form)
    if save and spaced and spaced_ref:
        row("save_session_file argument, %s (%.1f MB)" % (form.replace("_", "-"), spaced["args_MB"]),
            "%.0f ms, %.2f x compact" % (ms(spaced), ms(spaced) / ms(save)),
            "RapidJSON DOM %.0f ms" % ms(spaced_ref), "%.2f x time" % (ms(spaced) / ms(spaced_ref)), goal)
if save and save_ref:
    through = invoke.get("save_session_file")
    row("save_session_file argument (6000 records, 2 MiB)",
        "%.0f ms, %.1f B/payload B%s" % (ms(save), save["B/payload_B"],
                                           ", %.0f MiB peak via wren-invoke" % through["peak_mib"] if through else ""),
        "RapidJSON DOM %.0f ms, %.1f B/payload B" % (ms(save_ref), save_ref["B/payload_B"]),
        "%.2f x time" % (ms(save) / ms(save_ref)), "<= RapidJSON's time, <= 4 B/B, peak < 64 MiB")
through = invoke.get("save_session_file")
if save and save_ref and through and "empty" in invoke:
    # The driver's own start and end, measured by its empty call, taken off: what the call costs
    # through the driver's input and output on top of the same work in one process.
    call_ms = (through["seconds"] - invoke["empty"]["seconds"]) * 1000
    row("save_session_file through wren-invoke (%.1f MB line)" % through["line_mb"],
        "%.0f ms (%.0f ms with the driver's start)" % (call_ms, through["seconds"] * 1000),
        "in process %.0f ms; RapidJSON DOM %.0f ms" % (ms(save), ms(save_ref)),
        "%.2f x RapidJSON" % (call_ms / ms(save_ref)), "-")
send = json_rows.get("BM_RefusedSendSerial")
if send:
    through = invoke.get("refused_send_serial")
    row("refused 10 MB send_serial",
        "%.0f ms, %.0f MiB above the text%s" % (ms(send), send["peak_MiB"],
                                                ", via wren-invoke %.1f s, %.0f MiB peak"
                                                % (through["seconds"], through["peak_mib"]) if through else ""),
        "driver alone %.0f MiB" % invoke["empty"]["peak_mib"] if "empty" in invoke else "-", "-",
        "< 64 MiB, refused at the 4097th byte")
poll, poll_ref = json_rows.get("BM_PollResultWrite"), json_rows.get("BM_PollResultWriteRapidJson")
if poll and poll_ref:
    row("PollResult 1024 x 4096 B written", "%.0f MB/s" % (poll["bytes_per_second"] / 1e6),
        "RapidJSON Writer %.0f MB/s" % (poll_ref["bytes_per_second"] / 1e6),
        "%.2f x faster (CPU time)" % (ms(poll_ref, "cpu_time") / ms(poll, "cpu_time")), ">= 3 x RapidJSON (>= 2 GB/s)")

relay = load("relay_service.json")
if relay:
    def trips(figures):
        if "median_ms" not in figures:
            return "no round completed"
        return "median %.2f ms, p99 %.2f ms%s" % (figures["median_ms"], figures["p99_ms"],
                                                  ", %d rounds lost" % figures["incomplete"] if figures["incomplete"] else "")

    def ratio(now, reference, key):
        return "%.2f x" % (now[key] / reference[key]) if key in now and key in reference else "-"

    quiet, flooded = relay["flood"]["quiet"], relay["flood"]["flooded"]
    row("relay pair 64 B round trip, 3 other endpoints flooded", trips(flooded), "alone " + trips(quiet),
        ratio(flooded, quiet, "p99_ms") + " p99", "p99 <= 20 ms, none lost")
    for count, figures in relay["scale"]["relay"].items():
        socat = relay["scale"]["socat"][count]

        def streamed(f):
            return ("%.0f MB/s, slowest %.2f of the mean" % (f["MB/s"], f["slowest_share"]) if "MB/s" in f
                    else "no round completed") + (", %d incomplete" % f["incomplete"] if f["incomplete"] else "")

        row("%s relay pairs streaming at once (%d MiB each)" % (count, relay["pair_MiB"]), streamed(figures),
            "socat " + streamed(socat), ratio(figures, socat, "MB/s") + " socat", ">= 1.0 x socat, slowest >= 0.9")
    busy = relay["busy"]
    row("relay pair 64 B round trip while 8 other pairs stream", trips(busy["relay"]), "socat " + trips(busy["socat"]),
        ratio(busy["relay"], busy["socat"], "median_ms") + " median", "level with socat")
    made = relay["provision"]
    row("64 creates, then 64 deletes (driver)",
        "%.1f s (first 8 %.0f ms, last 8 %.0f ms each), %.1f s (first 8 %.0f ms, last 8 %.0f ms)"
        % (made["creates_s"], made["first_create_ms"], made["last_create_ms"], made["deletes_s"],
           made["first_delete_ms"], made["last_delete_ms"]), "-",
        "%.2f x last/first create" % (made["last_create_ms"] / made["first_create_ms"]), "the same cost whatever is installed")

widths = [max(len(r[i]) for r in rows + [("what", "now", "reference (same run)", "ratio", "goal")]) for i in range(5)]
for r in [("what", "now", "reference (same run)", "ratio", "goal")] + rows:
    print(" | ".join(cell.ljust(width) for cell, width in zip(r, widths)))
