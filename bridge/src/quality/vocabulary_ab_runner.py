# Vocabulary A/B runner: transcribes a sample of archived session recordings
# twice through the speech bridge (without and with the recognizer
# vocabulary as contextual strings), compares the transcripts by term hits
# and word counts, and writes one metrics report under ~/.palavo/lab.
# It keeps no recognised text and never downloads, records or asks for
# speech authorisation. Standard library only.
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import wave

SCHEMA = "palavo.vocabulary-ab.v1"
SELECTION = "mtime_ns/name even quantiles, 10\u2013120s PCM WAV"
LOCALE = "pl-PL"
COMMAND = "transcribe_vocabulary_lab"
BACKENDS = ("sf_speech_recognizer", "speech_transcriber", "dictation_transcriber")
SPEECH_AUTH = ("not_determined", "denied", "restricted", "authorized")
REPLY_LIMIT = 1 << 20
WORD = re.compile(r"\w+")


class Refusal(Exception):
    pass


def time_scale():
    try:
        value = float(os.environ.get("PALAVO_LAB_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return value if value > 0 else 1.0


def private_root():
    return os.path.join(os.path.expanduser("~"), ".palavo")


def lab_dir():
    return os.path.join(private_root(), "lab", "vocabulary-ab")


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for chunk in iter(lambda: handle.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def check_destination(output):
    root = private_root()
    lab = os.path.join(root, "lab")
    folder = os.path.join(lab, "vocabulary-ab")
    if os.path.dirname(output) != folder or not output.endswith(".json") or os.path.lexists(output):
        raise Refusal("invalid lab result destination")
    for path in (root, lab, folder, output):
        if os.path.islink(path):
            raise Refusal("lab destination may not contain symlinks")
    resolved_lab = os.path.realpath(lab)
    if not os.path.realpath(output).startswith(resolved_lab + os.sep):
        raise Refusal("result must remain in the lab directory")


def check_terms(vocabulary):
    terms = vocabulary.get("terms") if isinstance(vocabulary, dict) else None
    if (not isinstance(terms, list) or not 1 <= len(terms) <= 100
            or not all(isinstance(term, str) and WORD.search(term.casefold()) for term in terms)):
        raise Refusal("vocabulary must contain 1\u2013100 nonempty canonical strings")
    return terms


def wav_duration(path):
    try:
        with wave.open(path, "rb") as audio:
            rate = audio.getframerate()
            if rate <= 0:
                return None
            return audio.getnframes() / rate
    except (OSError, EOFError, wave.Error):
        return None


def select_sample(sessions, count):
    if not isinstance(count, int) or isinstance(count, bool) or not 2 <= count <= 100:
        raise Refusal("sample count must be 2\u2013100")
    candidates = []
    try:
        names = os.listdir(sessions)
    except OSError:
        names = []
    for name in names:
        if not name.endswith(".wav"):
            continue
        path = os.path.join(sessions, name)
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        duration = wav_duration(path)
        if duration is None or not 10.0 <= duration <= 120.0:
            continue
        candidates.append((info.st_mtime_ns, name, duration))
    candidates.sort(key=lambda item: (item[0], item[1]))
    n = len(candidates)
    if n < count:
        raise Refusal("Insufficient 10\u2013120 second PCM WAV candidates")
    sample = []
    for i in range(count):
        mtime_ns, name, duration = candidates[i * (n - 1) // (count - 1)]
        sample.append({"name": name, "duration_seconds": duration, "mtime_ns": mtime_ns,
                       "sha256": sha256_file(os.path.join(sessions, name))})
    if len({item["name"] for item in sample}) != len(sample):
        raise Refusal("sample must contain distinct audio files")
    return n, sample


def identity_of(row):
    meta = row.get("meta")
    if not isinstance(meta, dict):
        meta = {}
    for key in ("audio_path", "session_id", "session"):
        for source in (row, meta):
            value = source.get(key)
            if isinstance(value, str) and value:
                return value
    return None


def edited_rows(path):
    """The rows of a JSON-lines file that are objects with a text "edited_text"; other lines are passed over."""
    with open(path, "r", encoding="utf-8", errors="replace") as handle:
        for line in handle:
            try:
                row = json.loads(line)
            except ValueError:
                continue
            if isinstance(row, dict) and isinstance(row.get("edited_text"), str):
                yield row


def read_corrections(root):
    stored, unpaired = {}, 0
    path = os.path.join(root, "quality", "corrections.jsonl")
    if not os.path.isfile(path):
        return stored, unpaired
    for row in edited_rows(path):
        identity = identity_of(row)
        if identity is None:
            unpaired += 1
            continue
        stem = os.path.splitext(os.path.basename(identity.rstrip("/")))[0]
        stored[stem] = row["edited_text"]
    return stored, unpaired


def human_reference(sessions, stem, corrections):
    if stem in corrections:
        return "corrections.edited_text", corrections[stem]
    text_path = os.path.join(sessions, stem + ".txt")
    if os.path.isfile(text_path) and not os.path.islink(text_path):
        with open(text_path, "r", encoding="utf-8", errors="replace") as handle:
            return "same_stem_txt_unverified_human", handle.read()
    rows_path = os.path.join(sessions, stem + ".jsonl")
    if os.path.isfile(rows_path) and not os.path.islink(rows_path):
        found = None
        for row in edited_rows(rows_path):
            found = row["edited_text"]
        if found is not None:
            return "same_stem_jsonl.edited_text", found
    return "none", None


def bridge_env():
    env = dict(os.environ)
    env.pop("PALAVO_APPLE_DICTATION_TRANSCRIBER", None)
    return env


def call_bridge(bridge, request, limit):
    """One bridge process per call; the receipt never keeps the reply's text."""
    receipt = {"ok": False, "status": "process_or_protocol_error"}
    started = time.monotonic()
    text = None
    try:
        process = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=bridge_env(), close_fds=True)
    except OSError:
        receipt["seconds"] = time.monotonic() - started
        return receipt, None
    try:
        out, err = process.communicate(json.dumps(request).encode("utf-8") + b"\n", timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        receipt["status"] = "timeout"
        receipt["seconds"] = time.monotonic() - started
        return receipt, None
    receipt["exit_code"] = process.returncode
    receipt["stdout_bytes"] = len(out)
    receipt["stderr_bytes"] = len(err)
    try:
        reply = json.loads(out[:REPLY_LIMIT].decode("utf-8"))
    except ValueError:
        reply = None
    if isinstance(reply, dict):
        status = reply.get("status")
        receipt["status"] = status if status in ("ok", "error") else None
        backend = reply.get("backend")
        receipt["backend"] = backend if backend in BACKENDS else None
        auth = reply.get("speech_auth")
        receipt["speech_auth"] = auth if auth in SPEECH_AUTH else None
        if process.returncode == 0 and reply.get("ok") is True and isinstance(reply.get("text"), str):
            receipt["ok"] = True
            text = reply["text"]
    receipt["seconds"] = time.monotonic() - started
    return receipt, text


def words(text):
    return WORD.findall(text.casefold())


def term_hits(text_words, terms):
    hits = {}
    for term in terms:
        sought = words(term)
        if not sought:
            continue
        width = len(sought)
        count = sum(1 for i in range(len(text_words) - width + 1) if text_words[i:i + width] == sought)
        if count:
            hits[term] = count
    return hits


def pair_metrics(baseline_text, vocabulary_text, reference, terms):
    base_words, vocab_words = words(baseline_text), words(vocabulary_text)
    a, b = len(base_words), len(vocab_words)
    base_hits = term_hits(base_words, terms)
    vocab_hits = term_hits(vocab_words, terms)
    reference_hits = term_hits(words(reference), terms) if reference is not None else {}
    insertions = {term: count for term, count in vocab_hits.items()
                  if term not in base_hits and term not in reference_hits}
    return {
        "baseline_words": a,
        "vocabulary_words": b,
        "word_drop_fraction": (a - b) / a if a else None,
        "omission_red_flag": b * 100 < a * 95,
        "baseline_hits": sum(base_hits.values()),
        "vocabulary_hits": sum(vocab_hits.values()),
        "baseline_term_hits": base_hits,
        "vocabulary_term_hits": vocab_hits,
        "insertion_terms": insertions,
        "insertion_count": sum(insertions.values()),
        "insertion_is_proxy": reference is None,
        "valid_nonempty_pair": a > 0 and b > 0,
    }


def summarise(rows, count):
    completed = [row for row in rows if row["metrics"] is not None]
    any_done = bool(completed)

    def total(key):
        return sum(row["metrics"][key] for row in completed) if any_done else None

    valid = [row for row in completed if row["metrics"]["valid_nonempty_pair"]]
    summary = {
        "selected": len(rows),
        "completed_pairs": len(completed),
        "valid_nonempty_pairs": len(valid),
        "omission_red_flags": sum(1 for row in completed if row["metrics"]["omission_red_flag"]) if any_done else None,
        "insertion_count": total("insertion_count"),
        "baseline_hits": total("baseline_hits"),
        "vocabulary_hits": total("vocabulary_hits"),
        "paired_references": sum(1 for row in rows if row["reference"] != "none"),
        "baseline_seconds": sum(row["baseline"]["seconds"] for row in rows),
        "vocabulary_seconds": sum(row["vocabulary"]["seconds"] for row in rows),
    }
    summary["enable_apple_live"] = bool(
        count == 30 and len(rows) == count and len(valid) == count
        and all(row["baseline"].get("backend") == "sf_speech_recognizer"
                and row["vocabulary"].get("backend") == "sf_speech_recognizer" for row in valid)
        and summary["omission_red_flags"] == 0
        and summary["insertion_count"] is not None and summary["insertion_count"] <= 1
        and summary["vocabulary_hits"] is not None and summary["vocabulary_hits"] > summary["baseline_hits"])
    summary["measurement_status"] = "complete" if len(completed) == len(rows) == count else "blocked"
    return summary


def write_report(output, report):
    check_destination(output)
    data = (json.dumps(report, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
    fds = [os.open(private_root(), flags)]
    try:
        for part in ("lab", "vocabulary-ab"):
            try:
                os.mkdir(part, 0o700, dir_fd=fds[-1])
            except FileExistsError:
                pass
            fds.append(os.open(part, flags, dir_fd=fds[-1]))
        fd = os.open(os.path.basename(output), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o600, dir_fd=fds[-1])
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
    finally:
        for fd in fds:
            os.close(fd)


def emit(value):
    sys.stdout.write(json.dumps(value, separators=(",", ":"), ensure_ascii=False) + "\n")
    sys.stdout.flush()


def run(payload):
    if not isinstance(payload, dict) or not isinstance(payload.get("result_name"), str):
        raise Refusal("invalid lab result destination")
    root = private_root()
    output = os.path.join(lab_dir(), payload["result_name"])
    check_destination(output)
    vocabulary = payload.get("vocabulary")
    terms = check_terms(vocabulary)
    count = payload.get("count")
    sessions = os.path.join(root, "sessions")
    eligible, sample = select_sample(sessions, count)
    corrections, unpaired = read_corrections(root)
    bridge = payload.get("bridge")
    if not isinstance(bridge, str) or not os.path.isabs(bridge):
        raise Refusal("invalid bridge path")
    bridge = os.path.realpath(bridge)
    scale = time_scale()
    base_request = {"protocol_version": 1, "locale": LOCALE, "allow_download": False}
    probe, _ = call_bridge(bridge, dict(base_request, command="probe"), 30 * scale)
    resolved_sessions = os.path.realpath(sessions)
    rows, summary = [], summarise([], count)
    for index, item in enumerate(sample):
        name = item["name"]
        if os.path.basename(name) != name or not name.endswith(".wav"):
            raise Refusal("invalid manifest audio name")
        path = os.path.realpath(os.path.join(sessions, name))
        if os.path.dirname(path) != resolved_sessions:
            raise Refusal("audio must remain in the archive")
        if sha256_file(path) != item["sha256"]:
            raise Refusal("audio changed since selection")
        source, reference = human_reference(sessions, os.path.splitext(name)[0], corrections)
        limit = min(180.0, max(30.0, item["duration_seconds"] + 20.0)) * scale
        request = dict(base_request, command=COMMAND, audio_path=path)
        calls = {}
        order = ("baseline", "vocabulary") if index % 2 == 0 else ("vocabulary", "baseline")
        for which in order:
            sent = dict(request, contextual_strings=terms) if which == "vocabulary" else request
            calls[which] = call_bridge(bridge, sent, limit)
        (baseline, baseline_text), (vocab, vocab_text) = calls["baseline"], calls["vocabulary"]
        metrics = None
        if baseline["ok"] and vocab["ok"]:
            metrics = pair_metrics(baseline_text, vocab_text, reference, terms)
        rows.append({"name": name, "reference": source, "baseline": baseline, "vocabulary": vocab, "metrics": metrics})
        emit({"file": index + 1, "baseline_ok": baseline["ok"], "vocabulary_ok": vocab["ok"], "metrics": metrics})
        summary = summarise(rows, count)
    vocabulary_sha = hashlib.sha256(json.dumps(vocabulary, ensure_ascii=False).encode("utf-8")).hexdigest()
    report = {
        "schema": SCHEMA,
        "sample": sample,
        "eligible": eligible,
        "selection": SELECTION,
        "vocabulary": vocabulary,
        "vocabulary_sha256": vocabulary_sha,
        "bridge_sha256": sha256_file(bridge),
        "locale": LOCALE,
        "command": COMMAND,
        "allow_download": False,
        "probe": probe,
        "unpaired_correction_rows": unpaired,
        "rows": rows,
        "summary": summary,
    }
    write_report(output, report)
    emit(summary)
    return 0 if summary["completed_pairs"] == count else 2


def app_main():
    try:
        payload = json.loads(sys.stdin.read())
    except ValueError:
        sys.stderr.write("invalid payload\n")
        return 1
    try:
        return run(payload)
    except Refusal as refusal:
        sys.stderr.write(str(refusal) + "\n")
        return 1


if __name__ == "__main__":
    # Stand-alone developer entry: the same run from a payload on standard input.
    sys.exit(app_main())

sys.exit(app_main())
