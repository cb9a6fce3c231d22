#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Hand-made inputs only: well-formed examples of each format, edge cases, and
one input per known fault, named fault-<what> so the replay gives each its
own test. The hostile PDFs are written here, object by object; the PDFs of
real producers (ghostscript, pdflatex) are made by make_real_pdfs.sh.
Deterministic: running it again rewrites the same bytes.
"""
import json
import os
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, 'corpus')


def write(target, name, data):
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    if isinstance(data, str):
        data = data.encode('utf-8')
    with open(os.path.join(directory, name), 'wb') as f:
        f.write(data)


# --- JSON of the service's reflow request -----------------------------------

def run(content, **extra):
    r = {"align": "left", "bold": False, "color": "#000000", "content": content,
         "first_line_indent": 0, "font": "Helvetica", "font_size": "12.0", "italic": False,
         "leading": 14.4, "line_indent": 0, "strikethrough": False, "subscript": False,
         "superscript": False, "underline": False}
    r.update(extra)
    return r


def request(new_texts, pdf_url="http://127.0.0.1:8790/files/pre.pdf",
            saved="http://127.0.0.1:8790/files/post.pdf", bbox=(72, 100, 300, 130),
            new_bbox=(72, 100, 300, 160)):
    return {"modify": [{"bbox": list(bbox), "index": 0, "new_bbox": list(new_bbox),
                        "new_texts": new_texts, "ori_texts": [run("Quarterly results.")]}],
            "pdf_content": "", "pdf_saved_url": saved, "pdf_url": pdf_url, "use_vlm": True}


def dumps(value):
    return json.dumps(value, separators=(',', ':'), sort_keys=True)


def repeated_keys(key, value, count, tail):
    """A JSON object with `key` repeated `count` times, then `tail` (more
    members, already encoded). Qt 5.15's parser never frees a replaced value
    that is an object or an array."""
    members = [json.dumps(key) + ':' + json.dumps(value)] * count
    return '{' + ','.join(members + ([tail] if tail else [])) + '}'


def reflow_requests():
    with open(os.path.join(HERE, '..', 'tests', 'data', 'reflow_request_body.json'), 'rb') as f:
        write('reflowrequest', 'add-on-body.json', f.read())
    write('reflowrequest', 'two-runs.json',
          dumps(request([run("Revenue grew "), run("again.", bold=True, align="justify")])))
    write('reflowrequest', 'no-new-box.json',
          dumps(request([run("Removed")], new_bbox=(0, 0, 0, 0))))
    write('reflowrequest', 'wrong-types.json',
          '{"modify":[{"bbox":"x","index":-1,"new_texts":{}}],"pdf_url":7}')
    write('reflowrequest', 'empty-object.json', '{}')
    write('reflowrequest', 'not-json.txt', 'modify=1&pdf_url=x')
    write('reflowrequest', 'deep-nesting.json', '[' * 2000 + ']' * 2000)
    write('reflowrequest', 'huge-numbers.json',
          dumps(request([run("x", font_size="1e308", leading=1e308, line_indent=-1e308)],
                        bbox=(1e308, -1e308, 2147483647, -2147483648))))
    # Loopback under other spellings: the service must not take these for
    # its own host (the parser keeps them; the server's URL check judges).
    write('reflowrequest', 'fault-pdf-url-loopback-spellings.json',
          dumps(request([run("x")], pdf_url="http://0x7f000001:8790/files/pre.pdf",
                        saved="http://127.1:8790/files/post.pdf")))
    # Every replaced object leaks in Qt 5.15's parser: about 400 KB per body.
    body = dumps(request([run("Revenue grew.")]))
    write('reflowrequest', 'fault-repeated-keys.json',
          repeated_keys("pdf_content", {"p": "p" * 2000}, 100, body[1:-1]))


def relayouts():
    write('relayout', 'two-runs.json',
          dumps(request([run("Revenue grew in every region, "), run("and again.", bold=True)])))
    write('relayout', 'paragraphs.json',
          dumps(request([run("First paragraph.\nSecond paragraph, justified and long enough "
                             "to wrap over more than one line.", align="justify",
                             first_line_indent=-12, line_indent=12)])))
    write('relayout', 'tiny-box.json',
          dumps(request([run("Does not fit " * 40)], bbox=(72, 100, 80, 101),
                        new_bbox=(72, 100, 80, 102))))
    write('relayout', 'mixed-scripts.json',
          dumps(request([run("Umsatz \u00fcber Plan \u2013 \u6536\u5165\u589e\u957f "
                             "\u05e9\u05dc\u05d5\u05dd \U0001F600", font="SimSun")])))
    # One unbroken word: its layout must stay linear in its length.
    write('relayout', 'fault-long-word.json', dumps(request([run("W" * 300000)])))


# --- the add-on's replies ------------------------------------------------------

FILE_URL = "http://127.0.0.1:8790/files/result.pdf"


# Values outside strict JSON that Qt 5.15's parser takes all the same.
NOT_STRICT = {
    'number-dot': '1.',
    'number-dot-exponent': '1.e5',
    'lone-surrogate': '"\\ud800"',
}


def event_stream(final, progress=True):
    lines = []
    if progress:
        lines += ['event:progress', 'data:' + dumps({"code": 100, "data": {"percent": 40}}), '']
    lines += ['event:end', 'data:' + final, '', '']
    return '\n'.join(lines)


def replies():
    ok = dumps({"code": 200, "data": {"pdf_url": FILE_URL}, "msg": "ok"})
    for target in ('eventstream', 'gatewayreply'):
        write(target, 'success.txt', event_stream(ok))
        write(target, 'success-crlf.txt', event_stream(ok).replace('\n', '\r\n'))
        write(target, 'already-optimal.txt',
              event_stream(dumps({"code": 200004, "msg": "already fits"})))
        write(target, 'server-error.txt',
              event_stream(dumps({"code": 500, "msg": "line one\nline two"})))
        write(target, 'no-url.txt', event_stream(dumps({"code": 200, "data": {}})))
        write(target, 'url-keys.txt',
              event_stream(dumps({"code": 200003, "data": {"url": "", "result_url": FILE_URL}})))
        write(target, 'no-end-event.txt', 'data:' + ok + '\n\n')
        write(target, 'bare-json.txt', ok)
        write(target, 'truncated.txt', event_stream(ok)[:-25])
        write(target, 'code-not-integer.txt', event_stream('{"code":2e2,"data":[]}'))
        write(target, 'empty.txt', '')
        write(target, 'data-without-json.txt', 'event:end\ndata:\n\ndata:')
        # The decisive line with every key repeated: Qt keeps what it replaces.
        write(target, 'fault-repeated-keys.txt',
              'event:end\ndata:' + repeated_keys("msg", {"m": "m" * 2000}, 200,
                                                 '"code":200,"data":{"url":"' + FILE_URL + '"}')
              + '\n\n')
        # The same after a value that is not strict JSON but that Qt reads:
        # the repeated keys must not reach Qt behind it.
        for what, value in NOT_STRICT.items():
            write(target, 'fault-repeated-keys-after-' + what + '.txt',
                  'event:end\ndata:{"n":' + value + ','
                  + repeated_keys("msg", {"m": "m" * 2000}, 200,
                                  '"code":200,"data":{"url":"' + FILE_URL + '"}')[1:]
                  + '\n\n')
    # A long final line: read without copying it more than it needs.
    write('gatewayreply', 'huge-reply-line.txt',
          event_stream(dumps({"code": 200, "data": {"url": FILE_URL}, "msg": "x" * 262144})))

    write('uploadreply', 'url.json', dumps({"url": FILE_URL}))
    write('uploadreply', 'url-in-msg.json', dumps({"code": 0, "msg": FILE_URL}))
    write('uploadreply', 'error-msg.json', dumps({"code": 413, "msg": "too large"}))
    write('uploadreply', 'file-url.json', dumps({"url": "file:///etc/passwd"}))
    write('uploadreply', 'relative-url.json', dumps({"url": "/files/a.pdf"}))
    write('uploadreply', 'not-an-object.json', '["http://127.0.0.1/"]')
    write('uploadreply', 'empty.txt', '')
    write('uploadreply', 'bad-utf8.json', b'{"url":"http://127.0.0.1/\xff\xfe.pdf"}')
    write('uploadreply', 'fault-repeated-keys.json',
          repeated_keys("msg", {"m": "m" * 2000}, 200, '"url":"' + FILE_URL + '"'))
    # Within the reply's 64 KiB limit: many small arrays, each of which Qt
    # keeps when the next one replaces it.
    for what, value in NOT_STRICT.items():
        write('uploadreply', 'fault-repeated-keys-after-' + what + '.json',
              '{"n":' + value + ','
              + repeated_keys("msg", [0], 6000, '"url":"' + FILE_URL + '"')[1:])


def proxies():
    seeds = {
        'host-port.txt': 'proxy:3128',
        'http.txt': 'http://proxy:3128',
        'https-upper.txt': 'HTTPS://Proxy.Example:8443',
        'user-password.txt': 'http://user:secret@proxy:3128',
        'at-in-password.txt': 'http://user:p@ss@proxy:3128',
        'no-port.txt': 'http://proxy',
        'port-out-of-range.txt': 'proxy:99999',
        'port-not-number.txt': 'proxy:abc',
        'empty-host.txt': ':3128',
        'ipv4.txt': '10.0.0.1:8080',
        # The spellings people write that were read wrongly or not at all.
        'fault-trailing-slash.txt': 'http://proxy:3128/',
        'fault-user-trailing-slash.txt': 'http://u:p@proxy:3128/',
        'fault-percent-encoded-user.txt': 'http://us%40er:p%3Ass@proxy:3128',
        'fault-ipv6-brackets.txt': '[::1]:3128',
        'fault-socks5-scheme.txt': 'socks5://h:1080',
        # Hosts that are neither a name nor an address: no proxy.
        'fault-host-bracket-inside.txt': 'h[:h:3128',
        'fault-host-ipv6-without-opening-bracket.txt': '1::1]:3128',
        'ipv6-without-brackets.txt': 'http://fe80::1:3128',
        'fault-host-control-character.txt': 'http://u:p@pro\x01xy:3128',
        'fault-host-space.txt': 'pro xy:3128',
        'fault-host-underscore.txt': 'http://my_proxy:3128',
        'fault-host-numeric-labels.txt': 'http://1.2.3.4.5:3128',
        'ipv4-in-brackets.txt': '[10.0.0.1]:3128',
        'fault-host-zone-with-space.txt': '[fe80::1%e x]:3128',
        'hyphenated-name.txt': 'http://proxy-1.corp-net.example:3128',
        'ipv6-zone.txt': '[fe80::1%eth0]:3128',
    }
    for name, value in seeds.items():
        write('proxy', name, value)


# --- hostile PDFs ----------------------------------------------------------------

def pdf(objects):
    """A PDF of the given objects (1-based: objects[0] is object 1, the
    catalog), with a correct cross-reference table."""
    out = bytearray(b'%PDF-1.7\n%\xe2\xe3\xcf\xd3\n')
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b'%d 0 obj\n' % number + body + b'\nendobj\n'
    xref = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
    for offset in offsets:
        out += b'%010d 00000 n \n' % offset
    out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (
        len(objects) + 1, xref)
    return bytes(out)


def stream(dictionary, data):
    return b'<< ' + dictionary + b' /Length %d >>\nstream\n' % len(data) + data + b'\nendstream'


HELVETICA = (b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 '
             b'/Widths [' + b' '.join([b'556'] * 95) + b'] >>')


def one_page(content, resources=b'<< /Font << /F1 5 0 R >> >>', extra=(), filters=b''):
    return pdf([b'<< /Type /Catalog /Pages 2 0 R >>',
                b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
                b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources '
                + resources + b' /Contents 4 0 R >>',
                stream(filters, content),
                HELVETICA] + list(extra))


def deflate_chunks(chunk, count):
    """zlib of `chunk` repeated `count` times, made without holding it whole."""
    z = zlib.compressobj(9)
    parts = [z.compress(chunk) for _ in range(count)]
    parts.append(z.flush())
    return b''.join(parts)


def pdfs():
    text = b'BT /F1 12 Tf 72 700 Td (Quarterly results were strong.) Tj ET'
    write('pdf', 'text.pdf', one_page(text))
    write('pdf', 'text-tj-array.pdf', one_page(
        b'BT /F1 11 Tf 14 TL 72 700 Td [(Revenue) -250 (grew) 120 (4%)] TJ T* (again) \' '
        b'2 1 (x) " ET'))
    write('pdf', 'text-flate.pdf', one_page(zlib.compress(text), filters=b'/Filter /FlateDecode'))
    form = stream(b'/Type /XObject /Subtype /Form /BBox [0 0 612 792] '
                  b'/Resources << /Font << /F1 5 0 R >> >>',
                  b'BT /F1 10 Tf 72 600 Td (Inside a form) Tj ET')
    write('pdf', 'form.pdf', one_page(
        b'q 1 0 0 1 0 -20 cm /Fm0 Do Q ' + text,
        resources=b'<< /Font << /F1 5 0 R >> /XObject << /Fm0 6 0 R >> >>', extra=[form]))
    write('pdf', 'broken-xref.pdf', one_page(text).replace(b'startxref\n', b'startxref\n9'))
    write('pdf', 'unbalanced-state.pdf', one_page(b'Q Q ET BT BT /F9 0 Tf (x) Tj q q q'))

    # A form that draws itself 20 times: the work grows as 20 to the depth.
    selfish = stream(b'/Type /XObject /Subtype /Form /BBox [0 0 612 792] '
                     b'/Resources << /Font << /F1 5 0 R >> /XObject << /Fm0 6 0 R >> >>',
                     b'BT /F1 10 Tf (x) Tj ET ' + b'/Fm0 Do ' * 20)
    write('pdf', 'fault-form-draws-itself.pdf', one_page(
        b'/Fm0 Do', resources=b'<< /Font << /F1 5 0 R >> /XObject << /Fm0 6 0 R >> >>',
        extra=[selfish]))

    # A content stream that decodes to 2 GiB of operands through two
    # FlateDecode layers: a few kilobytes in the file.
    inner = deflate_chunks(b'0 ' * (1 << 19), 2048)
    outer = zlib.compress(inner, 9)
    write('pdf', 'fault-stream-bomb.pdf', one_page(
        outer, filters=b'/Filter [/FlateDecode /FlateDecode]'))

    # The same two layers around an image of more than 2 GiB that the page
    # lists but never draws: no scan looks at it, only writing the file does.
    pixels = zlib.compress(deflate_chunks(b'\0' * (1 << 20), 2049), 9)
    image = stream(b'/Type /XObject /Subtype /Image /Width 65536 /Height 32784 '
                   b'/ColorSpace /DeviceGray /BitsPerComponent 8 '
                   b'/Filter [/FlateDecode /FlateDecode]', pixels)
    write('pdf', 'fault-undrawn-image-bomb.pdf', one_page(
        text, resources=b'<< /Font << /F1 5 0 R >> /XObject << /Im0 6 0 R >> >>',
        extra=[image]))

    # The bomb as the content of the last of six pages, past the pages the
    # target scans: only writing the file reaches it.
    kids = b' '.join(b'%d 0 R' % (3 + i) for i in range(6))
    page = (b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] '
            b'/Resources << /Font << /F1 9 0 R >> >> /Contents %d 0 R >>')
    write('pdf', 'fault-bomb-on-a-later-page.pdf', pdf(
        [b'<< /Type /Catalog /Pages 2 0 R >>',
         b'<< /Type /Pages /Kids [' + kids + b'] /Count 6 >>']
        + [page % (10 if i == 5 else 11) for i in range(6)]
        + [HELVETICA, stream(b'/Filter [/FlateDecode /FlateDecode]', outer),
           stream(b'', text)]))

    # The widths table starts at the last int: code + index overflows.
    big_first = (b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 2147483647 '
                 b'/LastChar 2147483647 /Widths [500 500 500] >>')
    write('pdf', 'fault-firstchar-max.pdf', pdf([
        b'<< /Type /Catalog /Pages 2 0 R >>',
        b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] '
        b'/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>',
        stream(b'', text),
        big_first]))


# --- HTTP answers to a request with a body, as the connection brings them ---

def answers():
    ok = b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n'
    write('httpanswer', 'length.txt', ok + b'Content-Length: 11\r\n\r\n{"url":"x"}')
    write('httpanswer', 'length-cut.txt', ok + b'Content-Length: 40\r\n\r\n{"url":')
    write('httpanswer', 'length-zero.txt', b'HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n')
    write('httpanswer', 'until-close.txt', b'HTTP/1.0 200 OK\r\n\r\nall of it')
    events = [b'event:start\ndata:{"code":100}\n\n', b'event:end\ndata:{"code":200}\n\n']
    chunked = b''.join(b'%x\r\n%s\r\n' % (len(e), e) for e in events)
    head = b'HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n'
    write('httpanswer', 'chunked.txt', head + chunked + b'0\r\n\r\n')
    write('httpanswer', 'chunked-trailers.txt',
          head + b'5;ext=1\r\nhello\r\n0\r\nX-Digest: abc\r\n\r\n')
    write('httpanswer', 'chunked-cut.txt', head + chunked)
    write('httpanswer', 'chunked-and-length.txt',
          b'HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n'
          b'2\r\nab\r\n0\r\n\r\n')
    write('httpanswer', 'continue-then-answer.txt',
          b'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok')
    write('httpanswer', 'no-content.txt', b'HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n')
    write('httpanswer', 'two-lengths.txt',
          b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc')
    write('httpanswer', 'huge-chunk-size.txt', head + b'fffffffffffffff\r\nabc')
    write('httpanswer', 'chunk-size-overflow.txt', head + b'ffffffffffffffffff\r\nabc')
    write('httpanswer', 'not-http.txt', b'SSH-2.0-banner\r\n\r\n')
    write('httpanswer', 'head-too-long.txt', b'HTTP/1.1 200 OK\r\nX-Pad: ' + b'p' * 70000)
    write('httpanswer', 'many-headers.txt',
          b'HTTP/1.1 200 OK\r\n' + b'X: y\r\n' * 300 + b'\r\n')
    write('httpanswer', 'folded-header.txt', b'HTTP/1.1 200 OK\r\nX: a\r\n  b\r\n\r\n')
    write('httpanswer', 'empty.txt', b'')
    # A body in chunks of one byte: it must come out in few pieces, each
    # read once, not one piece per chunk.
    write('httpanswer', 'fault-onebyte-chunks.txt',
          head + b''.join(b'1\r\n%c\r\n' % (97 + i % 26) for i in range(8192)) + b'0\r\n\r\n')
    # A server that never stops saying 100 Continue.
    write('httpanswer', 'fault-continue-flood.txt',
          b'HTTP/1.1 100 Continue\r\n\r\n' * 2000
          + b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok')
    # LF alone at the end of every line: head, chunk lines, trailers.
    write('httpanswer', 'fault-bare-lf.txt',
          b'HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nContent-Type: text/event-stream\n'
          b'Transfer-Encoding: chunked\n\n5\nhello\n6;x=y\n world\n0\nX-Digest: abc\n\n')
    # A body still in gzip under its chunks: the request offered no coding.
    gzip = zlib.compressobj(9, zlib.DEFLATED, 31)
    packed = gzip.compress(b'{"code":200,"data":{"url":"x"}}') + gzip.flush()
    write('httpanswer', 'fault-gzip-chunked.txt',
          b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n'
          b'Transfer-Encoding: gzip, chunked\r\n\r\n'
          + b'%x\r\n' % len(packed) + packed + b'\r\n0\r\n\r\n')


def main():
    answers()
    reflow_requests()
    relayouts()
    replies()
    proxies()
    pdfs()
    return 0


if __name__ == '__main__':
    sys.exit(main())
