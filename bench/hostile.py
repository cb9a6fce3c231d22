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
"""
import argparse
import hashlib
import http.client
import json
import os
import re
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
    def __init__(self, exe):
        self.proc = subprocess.Popen([exe, "--listen", "127.0.0.1:0", "--max-upload-mb", "64"],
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
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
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


def run_case(exe, name, action, prepare=None):
    if prepare:
        prepare()
    gw = Gateway(exe)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("gateway")
    parser.add_argument("--bomb-mib", type=int, default=1024)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("cases", nargs="*", default=["forms", "bomb", "objstm", "dupkeys"])
    args = parser.parse_intermixed_args()
    cases = {
        "forms": reflow_case(forms_pdf, args.timeout),
        "bomb": reflow_case(lambda tag: bomb_pdf(args.bomb_mib, tag), args.timeout),
        "objstm": reflow_case(lambda tag: objstm_pdf(args.bomb_mib, tag), args.timeout),
        "dupkeys": dupkeys_case,
        "uploads": uploads_case(14, 60),
        "dupkeys400": lambda gw: dupkeys_case(gw, 400),
    }
    for name in args.cases:
        run_case(args.gateway, name, cases[name], getattr(cases[name], "prepare", None))


if __name__ == "__main__":
    main()
