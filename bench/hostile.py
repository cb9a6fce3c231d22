#!/usr/bin/env python3
"""Hostile inputs against lumo-gateway: time and peak memory of each.

    bench/hostile.py build/bin/lumo-gateway [--bomb-mib N] [--timeout S]

Starts its own lumo-gateway on a free loopback port for each case, sends one
hostile input and reports the wall time of the answer (or of the time-out),
the service's peak resident memory (VmHWM) and whether a plain GET was still
answered while the case ran. Nothing leaves 127.0.0.1.

Cases:
  forms     a 1 KB PDF whose form XObject draws itself 20 times
  bomb      a page content stream of N MiB of blanks, flate-compressed
  objstm    an object stream of N MiB, flate-compressed
  dupkeys   100 reflow bodies of 1 MB made of one key repeated (dupkeys400: 400)
  uploads   14 uploads of 60 MiB at once (not hostile: the memory an upload costs)
  bodies64  64 well-formed reflow bodies of 1 MB at once: peak memory and what stays after
  storefull 10 uploads of 8 MiB one after another into --store-dir (with --store-limit-mib N
            passed on to the service), then a GET of each stored file
  idleflood --flood N sockets (default 64) that connect and send nothing, each opened
            again when the service drops it, for --flood-seconds S (default 30), while a
            plain GET on a new connection every 0.5 s counts how many are answered 200
  slowloris the same with sockets that send a request's head one byte every
            --slow-interval S seconds (default 2) and never end it
  sigterm   16 reflows held in flight by --latency-ms 2000, then SIGTERM: how many of the
            event streams came back whole (their final chunk and a final data line)
            and how many were cut
"""
import argparse
import hashlib
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import zlib


def pdf_from_objects(objects, trailer_extra=b""):
    """A classic PDF with an xref table; objects[i] is object i+1's body."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R %s>>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, trailer_extra, xref)
    return bytes(out)


def stream(dictionary, data):
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 " \
       b"/Widths [" + b" ".join([b"500"] * 95) + b"] >>"


def page_pdf(content, extra_objects=(), xobjects=b"", tag=b""):
    """One Letter page whose content is `content` (a stream object body)."""
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> " + xobjects + b" >> >>",
        content,
        FONT,
    ]
    objects.extend(extra_objects)
    return pdf_from_objects(objects) + b"%" + tag + b"\n"


def forms_pdf(tag):
    draws = b" ".join([b"/X Do"] * 20)
    form = stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] "
                  b"/Resources << /XObject << /X 6 0 R >> /Font << /F1 5 0 R >> >>",
                  b"BT /F1 12 Tf 72 700 Td (x) Tj ET " + draws)
    content = stream(b"", b"BT /F1 12 Tf 72 680 Td (Hello) Tj ET /X Do")
    return page_pdf(content, [form], b"/XObject << /X 6 0 R >>", tag)


def deflated_blanks(mib):
    compressor = zlib.compressobj(9)
    chunk = b" " * (1 << 20)
    parts = [compressor.compress(chunk) for _ in range(mib)]
    parts.append(compressor.compress(b"BT /F1 12 Tf 72 700 Td (x) Tj ET"))
    parts.append(compressor.flush())
    return b"".join(parts)


def bomb_pdf(mib, tag):
    return page_pdf(stream(b"/Filter /FlateDecode", deflated_blanks(mib)), tag=tag)


def objstm_pdf(mib, tag):
    # Object 6 lives in object stream 7, padded with N MiB of blanks; the page
    # refers to it, so opening the file decodes the object stream.
    header = b"6 0 "
    body = header + b" " * (mib << 20) + b"<< /Unused true >>"
    compressed = zlib.compress(body, 9)
    objstm = stream(b"/Type /ObjStm /N 1 /First %d /Filter /FlateDecode" % len(header), compressed)
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> /Properties << /P 6 0 R >> >> >>",
        stream(b"", b"BT /F1 12 Tf 72 700 Td (x) Tj ET"),
        FONT,
    ]
    # A cross-reference stream is needed to say object 6 is in stream 7.
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body_ in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body_ + b"\nendobj\n"
    offsets.append(None)  # object 6: compressed
    offsets.append(len(out))
    out += b"7 0 obj\n" + objstm + b"\nendobj\n"
    xref_offset = len(out)
    rows = bytearray([0, 0, 0, 0, 0, 0])  # object 0: free
    for number in range(1, 9):
        if number == 6:
            rows += bytes([2, 0, 0, 0, 7, 0])
        elif number == 8:
            rows += bytes([1]) + xref_offset.to_bytes(4, "big") + b"\x00"
        else:
            rows += bytes([1]) + offsets[number - 1].to_bytes(4, "big") + b"\x00"
    out += b"8 0 obj\n" + stream(b"/Type /XRef /Size 9 /W [1 4 1] /Root 1 0 R", bytes(rows)) \
        + b"\nendobj\nstartxref\n%d\n%%%%EOF\n%%%s\n" % (xref_offset, tag)
    return bytes(out)


class Gateway:
    extra_args = []

    def __init__(self, exe, extra=()):
        self.proc = subprocess.Popen([exe, "--listen", "127.0.0.1:0", "--max-upload-mb", "64"]
                                     + Gateway.extra_args + list(extra),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        self.port = int(re.search(r":(\d+)$", line.strip()).group(1))
        self.peak = 0
        self._watch = True
        threading.Thread(target=self._sample, daemon=True).start()

    def _sample(self):
        while self._watch:
            try:
                with open("/proc/%d/status" % self.proc.pid) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak = max(self.peak, int(line.split()[1]) // 1024)
            except OSError:
                return
            time.sleep(0.05)

    def rss(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) // 1024
        except OSError:  # the case stopped the service
            pass
        return 0

    def request(self, method, path, body=None, headers=None, timeout=120):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, data

    def upload(self, pdf):
        boundary = "----HostileBoundary"
        body = (("--%s\r\nContent-Disposition: form-data; name=\"fsha\"\r\n\r\n%s\r\n"
                 "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.pdf\"\r\n"
                 "Content-Type: application/pdf\r\n\r\n")
                % (boundary, hashlib.sha1(pdf).hexdigest(), boundary)).encode() + pdf \
            + ("\r\n--%s--\r\n" % boundary).encode()
        status, data = self.request("POST", "/upload", body,
                                    {"Content-Type": "multipart/form-data; boundary=" + boundary})
        return status, data

    def stop(self):
        self._watch = False
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


HEADERS = {"Content-Type": "application/json", "Client-Request-Id": "hostile",
           "AI-Gateway-Product-Name": "bench", "AI-Gateway-Intention-Code": "zuv_pdf_ai_fix",
           "AI-Gateway-Audit-From": "bench"}


def reflow_body(pre, post):
    run = {"content": "A longer text than before, which now runs past its box.",
           "font": "Helvetica", "font_size": "12.0"}
    return json.dumps({"pdf_url": pre, "pdf_saved_url": post, "modify": [
        {"index": 0, "bbox": [72, 80, 300, 100], "new_bbox": [72, 80, 300, 140],
         "ori_texts": [dict(run, content="Hello")], "new_texts": [run]}]}).encode()


def final_line(data):
    lines = [l for l in data.decode("utf-8", "replace").splitlines() if l.startswith("data:")]
    return lines[-1][5:] if lines else data[:200].decode("utf-8", "replace")


def probe(gw, results):
    """A plain GET every 200 ms while the case runs: the longest wait."""
    longest = 0.0
    while not results.get("done"):
        start = time.monotonic()
        try:
            gw.request("GET", "/", timeout=30)
        except Exception:
            pass
        longest = max(longest, time.monotonic() - start)
        time.sleep(0.2)
    results["probe"] = longest


def run_case(exe, name, action, prepare=None, extra=()):
    if prepare:
        prepare()
    gw = Gateway(exe, extra)
    base_rss = gw.rss()
    results = {}
    prober = threading.Thread(target=probe, args=(gw, results))
    prober.start()
    start = time.monotonic()
    try:
        outcome = action(gw)
    except Exception as e:  # a time-out or a dropped connection
        outcome = "no answer (%s)" % type(e).__name__
    elapsed = time.monotonic() - start
    results["done"] = True
    prober.join()
    end_rss = gw.rss()
    peak = gw.peak
    gw.stop()
    print("%-8s %8.2f s  peak %6d MiB  (start %d MiB, end %d MiB)  longest GET %.2f s  %s"
          % (name, elapsed, peak, base_rss, end_rss, results.get("probe", 0), outcome[:150]))
    sys.stdout.flush()


def reflow_case(pdf_maker, timeout):
    made = {}

    def prepare():
        if not made:
            made.update({tag: pdf_maker(tag) for tag in (b"pre", b"post")})

    def action(gw):
        urls = []
        for tag in (b"pre", b"post"):
            status, data = gw.upload(made[tag])
            if status != 200:
                return "upload %d %s" % (status, data[:150].decode("utf-8", "replace"))
            urls.append(json.loads(data)["url"])
        status, data = gw.request("POST", "/v1/reflow", reflow_body(*urls), HEADERS, timeout)
        return "reflow %d %s" % (status, final_line(data))
    action.prepare = prepare
    return action


def dupkeys_case(gw, count=100):
    # Containers replaced by a repeated key are what Qt 5.15's parser leaks.
    value = json.dumps({"modify": ["x" * 1000]})
    body = ("{" + ",".join(['"pdf_url":%s' % value] * 1000) + "}").encode()
    status = 0
    for _ in range(count):
        status, data = gw.request("POST", "/v1/reflow", body, HEADERS)
    return "last answer %d %s" % (status, final_line(data))


def big_pdf(mib, tag):
    # A page and an unused stream of N MiB: an upload that is large, not hostile.
    junk = stream(b"", os.urandom(1 << 20) * mib)
    return page_pdf(stream(b"", b"BT /F1 12 Tf 72 700 Td (x) Tj ET"), [junk], tag=tag)


def uploads_case(count, mib):
    made = []

    def prepare():
        if not made:
            made.extend(big_pdf(mib, b"%d" % i) for i in range(count))

    def action(gw):
        results = [None] * count

        def one(i):
            try:
                results[i] = gw.upload(made[i])[0]
            except Exception as e:
                results[i] = type(e).__name__
        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return "%d uploads of %d MiB at once: %s" % (count, mib, sorted(set(map(str, results))))
    action.prepare = prepare
    return action


def upload_timing_case(mib, runs):
    """One upload of a page of N MiB, again and again on new connections: how long reading
    (and hashing, parsing, storing) an upload takes."""
    made = []

    def prepare():
        if not made:
            made.append(big_pdf(mib, b"timed"))

    def action(gw):
        times, statuses = [], set()
        for _ in range(runs):
            start = time.monotonic()
            statuses.add(gw.upload(made[0])[0])
            times.append(time.monotonic() - start)
        times.sort()
        return "%d uploads of %d MiB one after another: median %.3f s, fastest %.3f s, status %s" % (
            runs, mib, times[len(times) // 2], times[0], sorted(statuses))
    action.prepare = prepare
    return action


def big_reflow_body(size):
    """A well-formed reflow body of about `size` bytes: 64 records whose texts before the edit
    come in many short styled runs. Its URLs name files the service never issued, so the
    answer (404) comes right after the body is read."""
    name = "http://127.0.0.1:1/files/%s.pdf" % ("0" * 40)
    run = {"content": "word ", "font": "Helvetica", "font_size": "12.0", "bold": False,
           "italic": False, "color": "#000000", "align": "left"}
    per_run = len(json.dumps(run)) + 2
    runs = max(1, (size - 1000) // 64 // per_run)
    record = {"index": 0, "bbox": [72, 80, 300, 100], "new_bbox": [72, 80, 300, 140],
              "ori_texts": [run] * runs, "new_texts": [dict(run, content="A longer text")]}
    return json.dumps({"pdf_url": name, "pdf_saved_url": name, "use_vlm": True,
                       "modify": [record] * 64}).encode()


def bodies_case(gw, count=64):
    body = big_reflow_body(1000000)
    results = [None] * count
    start = threading.Barrier(count)

    def one(i):
        start.wait()
        for _ in range(20):  # the service answers 503 past its connections (the probe takes one)
            try:
                status, data = gw.request("POST", "/v1/reflow", body, HEADERS)
            except Exception as e:
                results[i] = type(e).__name__
                return
            if status != 503:
                results[i] = "%d %s" % (status, json.loads(final_line(data)).get("code"))
                return
            time.sleep(0.2)
        results[i] = "503"
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = gw.peak
    time.sleep(3)
    return "%d bodies of %d bytes: answers %s; peak %d MiB, %d MiB resident 3 s after" % (
        count, len(body), sorted(set(map(str, results))), peak, gw.rss())


def store_case(count, mib):
    made = []

    def prepare():
        if not made:
            made.extend(big_pdf(mib, b"store%d" % i) for i in range(count))

    def action(gw):
        statuses, urls = [], []
        for pdf in made:
            status, data = gw.upload(pdf)
            message = json.loads(data).get("msg", "")
            statuses.append("%d" % status if status == 200 else "%d (%s)" % (status, message))
            if status == 200:
                urls.append(json.loads(data)["url"])
        served = [gw.request("GET", re.sub(r"^http://[^/]+", "", url))[0] for url in urls]
        return "uploads: %s; GET of the stored ones: %s" % (", ".join(statuses), served)
    action.prepare = prepare
    return action


class Flood:
    """`count` sockets on the service, each opened again when the service drops
    it; `slow_interval` > 0: each sends a request's head one byte per interval,
    never ending it."""

    def __init__(self, port, count, slow_interval=0.0):
        self.port = port
        self.slow_interval = slow_interval
        self.socks = [None] * count
        self.opened = 0
        self._run = True
        self._thread = threading.Thread(target=self._hold, daemon=True)
        self._thread.start()

    def _open(self, i):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.setblocking(False)
            if self.slow_interval > 0:
                s.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            self.socks[i] = s
            self.opened += 1
        except OSError:
            self.socks[i] = None

    def _dropped(self, s):
        try:
            data = s.recv(4096)
            return data == b"" or len(data) > 0  # closed, or answered (then closed)
        except BlockingIOError:
            return False
        except OSError:
            return True

    def _hold(self):
        last_byte = time.monotonic()
        while self._run:
            for i, s in enumerate(self.socks):
                if s is None or self._dropped(s):
                    if s is not None:
                        s.close()
                    self._open(i)
            if self.slow_interval > 0 and time.monotonic() - last_byte >= self.slow_interval:
                last_byte = time.monotonic()
                for s in self.socks:
                    try:
                        if s is not None:
                            s.send(b"a")
                    except OSError:
                        pass
            time.sleep(0.05)

    def stop(self):
        self._run = False
        self._thread.join()
        for s in self.socks:
            if s is not None:
                s.close()


def flood_case(count, seconds, slow_interval=0.0):
    def action(gw):
        flood = Flood(gw.port, count, slow_interval)
        time.sleep(1)  # the flood in place before the first probe
        statuses = {}
        probes = int(seconds / 0.5)
        for _ in range(probes):
            start = time.monotonic()
            try:
                status = gw.request("GET", "/", timeout=10)[0]
            except Exception as e:
                status = type(e).__name__
            statuses[status] = statuses.get(status, 0) + 1
            time.sleep(max(0.0, 0.5 - (time.monotonic() - start)))
        flood.stop()
        return "%d sockets (%d opened): %d of %d probes served 200 %s" % (
            count, flood.opened, statuses.get(200, 0), probes, sorted(statuses.items(), key=str))
    return action


def sigterm_case(count=16):
    made = {}

    def prepare():
        if not made:
            made.update({tag: page_pdf(stream(b"", b"BT /F1 12 Tf 72 700 Td (Hello) Tj ET"),
                                       tag=tag) for tag in (b"pre", b"post")})

    def action(gw):
        urls = []
        for tag in (b"pre", b"post"):
            status, data = gw.upload(made[tag])
            if status != 200:
                return "upload %d %s" % (status, data[:150].decode("utf-8", "replace"))
            urls.append(json.loads(data)["url"])
        body = reflow_body(*urls)
        started = threading.Semaphore(0)
        outcomes = [None] * count

        def one(i):
            got_start = False
            try:
                conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=60)
                conn.request("POST", "/v1/reflow", body, HEADERS)
                res = conn.getresponse()
                text = b""
                while b"event:start" not in text:
                    line = res.readline()
                    if not line:
                        break
                    text += line
                got_start = True
                started.release()
                text += res.read()  # IncompleteRead when the stream is cut
                ended = b"event:end" in text and text.rstrip().split(b"\n")[-1].startswith(b"data:")
                outcomes[i] = ("whole " + json.loads(final_line(text)).get("msg", "")) if ended \
                    else "cut (no final data line)"
            except Exception as e:
                outcomes[i] = "cut (%s)" % type(e).__name__
            if not got_start:
                started.release()
        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for _ in range(count):
            started.acquire(timeout=30)
        gw.proc.send_signal(signal.SIGTERM)
        for t in threads:
            t.join()
        gw.proc.wait(60)
        cut = sum(1 for o in outcomes if o.startswith("cut"))
        summary = {}
        for o in outcomes:
            summary[o] = summary.get(o, 0) + 1
        return "%d of %d reflows cut on SIGTERM, exit %s: %s" % (
            cut, count, gw.proc.returncode, sorted(summary.items()))
    action.prepare = prepare
    action.extra = ("--latency-ms", "2000")
    return action


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("gateway")
    parser.add_argument("--bomb-mib", type=int, default=1024)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--flood", type=int, default=64)
    parser.add_argument("--flood-seconds", type=float, default=30)
    parser.add_argument("--slow-interval", type=float, default=2)
    parser.add_argument("--store-dir", help="the service's --data-dir (storefull)")
    parser.add_argument("--store-limit-mib", type=int, help="passed on to the service")
    parser.add_argument("cases", nargs="*", default=["forms", "bomb", "objstm", "dupkeys"])
    args = parser.parse_intermixed_args()
    if args.store_dir:
        Gateway.extra_args += ["--data-dir", args.store_dir]
    if args.store_limit_mib:
        Gateway.extra_args += ["--store-limit-mib", str(args.store_limit_mib)]
    cases = {
        "forms": reflow_case(forms_pdf, args.timeout),
        "bomb": reflow_case(lambda tag: bomb_pdf(args.bomb_mib, tag), args.timeout),
        "objstm": reflow_case(lambda tag: objstm_pdf(args.bomb_mib, tag), args.timeout),
        "dupkeys": dupkeys_case,
        "uploads": uploads_case(14, 60),
        "upload50": upload_timing_case(50, 15),
        "dupkeys400": lambda gw: dupkeys_case(gw, 400),
        "bodies64": bodies_case,
        "storefull": store_case(10, 8),
        "idleflood": flood_case(args.flood, args.flood_seconds),
        "slowloris": flood_case(args.flood, args.flood_seconds, args.slow_interval),
        "sigterm": sigterm_case(16),
    }
    for name in args.cases:
        run_case(args.gateway, name, cases[name], getattr(cases[name], "prepare", None),
                 getattr(cases[name], "extra", ()))


if __name__ == "__main__":
    main()
