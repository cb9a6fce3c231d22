#!/usr/bin/python3
"""Makes the re-layout corpus: one small page per producer, each with a
heading, the paragraph that the tests edit (the "block") and a neighbour
paragraph below it, and writes cases.json with the block's box and style as
an editor would send them.

Run from this directory with Debian's python3 (reportlab, cairo) and the
producers installed: soffice, groff, pdflatex, lualatex, gs (ps2pdf), latex,
dvips and tesseract (with tesseract-ocr-eng), with hyphen-de, hyphen-fr and
fonts-arphic-uming for the LibreOffice pages in other languages.
The PDFs are committed; CI runs none of this.
"""
import json
import os
import re
import subprocess
import tempfile

import cairo
from reportlab.lib.pagesizes import letter
from reportlab.lib.utils import simpleSplit
from reportlab.pdfgen import canvas

HEADING = "Committee report"
BLOCK = ("The committee reviewed the quarterly figures and found that operating "
         "costs remained within the approved budget, although transportation "
         "expenses rose considerably during the winter months.")
EXTRA = " Members recommended a careful reassessment of procurement arrangements."
# A longer text made only of characters the block's embedded font subsets
# hold (no capital M): the service draws it in the document's own font.
OWN_FONT_TEXT = BLOCK[:-1] + (", and members recommended a careful reassessment of the "
                              "procurement arrangements.")
# The producers whose block font is embedded as a subset.
EMBEDDED = ("libreoffice.pdf", "pdflatex.pdf", "lualatex.pdf", "cairo.pdf")
NEIGHBOUR = ("Further details are given in the appendix, which lists every "
             "department with its spending and the changes since last year.")
FOOTER = "Page one"

HERE = os.path.dirname(os.path.abspath(__file__))


def run(*command, cwd=None):
    subprocess.run(command, check=True, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def libreoffice(out):
    fodt = f"""<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:font-face-decls>
  <style:font-face style:name="Liberation Serif" svg:font-family="'Liberation Serif'"
   xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"/>
 </office:font-face-decls>
 <office:automatic-styles>
  <style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="8.5in"
   fo:page-height="11in" fo:margin-top="1in" fo:margin-bottom="1in" fo:margin-left="1in"
   fo:margin-right="3in"/></style:page-layout>
  <style:style style:name="H" style:family="paragraph"><style:paragraph-properties
   fo:margin-bottom="12pt"/><style:text-properties style:font-name="Liberation Serif"
   fo:font-size="16pt" fo:font-weight="bold"/></style:style>
  <style:style style:name="P" style:family="paragraph"><style:paragraph-properties
   fo:text-align="justify" fo:text-indent="18pt" fo:margin-bottom="10pt"/>
   <style:text-properties style:font-name="Liberation Serif" fo:font-size="10.5pt"
   fo:hyphenate="false"/></style:style>
 </office:automatic-styles>
 <office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1"/>
 </office:master-styles>
 <office:body><office:text>
  <text:p text:style-name="H">{HEADING}</text:p>
  <text:p text:style-name="P">{BLOCK}</text:p>
  <text:p text:style-name="P">{NEIGHBOUR}</text:p>
 </office:text></office:body></office:document>
"""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "libreoffice.fodt")
        with open(src, "w") as f:
            f.write(fodt)
        run("soffice", "--headless", "--convert-to", "pdf", "--outdir", tmp, src)
        os.replace(os.path.join(tmp, "libreoffice.pdf"), out)


# Right-to-left paragraphs, written by a LibreOffice user in the language
# itself (complex-text font and size, right-to-left writing mode).
RTL = {
    "arabic": dict(
        heading="تقرير اللجنة",
        # It starts with a letter that sits on the baseline (an initial lam),
        # as tst_relayout finds the first baseline by that letter's ink.
        block=("لقد راجعت اللجنة الأرقام الفصلية ووجدت أن تكاليف التشغيل بقيت ضمن "
               "الميزانية المعتمدة، مع أن نفقات النقل ارتفعت كثيرا خلال أشهر الشتاء."),
        extra=(" وأوصى الأعضاء بإعادة تقييم دقيقة لترتيبات الشراء، وطلبوا تقريرا مفصلا "
               "عن عقود النقل قبل نهاية العام."),
        neighbour=("وترد التفاصيل في الملحق الذي يذكر كل قسم مع نفقاته والتغييرات منذ "
                   "العام الماضي."),
        font="DejaVu Sans", size=11, align="right", indent=0, lang="ar", country="EG",
        **{"class": "sans"}),
    "hebrew": dict(
        heading="דוח הוועדה",
        block=("הוועדה בחנה את הנתונים הרבעוניים ומצאה שעלויות התפעול נשארו בתוך התקציב "
               "המאושר, אף שהוצאות התחבורה עלו במידה ניכרת בחודשי החורף."),
        extra=(" החברים המליצו על בחינה מחודשת וזהירה של הסדרי הרכש, וביקשו דוח מפורט "
               "על חוזי התחבורה לפני סוף השנה."),
        neighbour=("פרטים נוספים מובאים בנספח, המפרט כל מחלקה עם הוצאותיה והשינויים מאז "
                   "השנה שעברה."),
        font="Liberation Serif", size=11, align="justify", indent=18, lang="he", country="IL",
        # Its subset holds every letter of the new text.
        own_font=True, **{"class": "serif"}),
}


def libreoffice_rtl(out, script):
    t = RTL[script]
    align = "justify" if t["align"] == "justify" else "end"
    fodt = f"""<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:font-face-decls>
  <style:font-face style:name="{t['font']}" svg:font-family="'{t['font']}'"/>
 </office:font-face-decls>
 <office:automatic-styles>
  <style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="8.5in"
   fo:page-height="11in" fo:margin-top="1in" fo:margin-bottom="1in" fo:margin-left="3in"
   fo:margin-right="1in" style:writing-mode="rl-tb"/></style:page-layout>
  <style:style style:name="H" style:family="paragraph"><style:paragraph-properties
   fo:margin-bottom="12pt" fo:text-align="end" style:writing-mode="rl-tb"/><style:text-properties
   style:font-name="{t['font']}" style:font-name-complex="{t['font']}" fo:font-size="16pt"
   style:font-size-complex="16pt" fo:font-weight="bold" style:font-weight-complex="bold"
   style:language-complex="{t['lang']}" style:country-complex="{t['country']}"/></style:style>
  <style:style style:name="P" style:family="paragraph"><style:paragraph-properties
   fo:text-align="{align}" fo:text-indent="{t['indent']}pt" fo:margin-bottom="10pt"
   style:writing-mode="rl-tb"/>
   <style:text-properties style:font-name="{t['font']}" style:font-name-complex="{t['font']}"
   fo:font-size="{t['size']}pt" style:font-size-complex="{t['size']}pt"
   style:language-complex="{t['lang']}" style:country-complex="{t['country']}"
   fo:hyphenate="false"/></style:style>
 </office:automatic-styles>
 <office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1"/>
 </office:master-styles>
 <office:body><office:text>
  <text:p text:style-name="H">{t['heading']}</text:p>
  <text:p text:style-name="P">{t['block']}</text:p>
  <text:p text:style-name="P">{t['neighbour']}</text:p>
 </office:text></office:body></office:document>
"""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, script + ".fodt")
        with open(src, "w") as f:
            f.write(fodt)
        run("soffice", "--headless", "--convert-to", "pdf", "--outdir", tmp, src)
        os.replace(os.path.join(tmp, script + ".pdf"), out)


def groff(out):
    source = f""".ll 4.5i
.nr PS 11
.nr VS 13
.ps 11
.vs 13
.ft B
{HEADING}
.ft R
.sp
.ti 0.25i
{BLOCK}
.sp
.ti 0.25i
{NEIGHBOUR}
"""
    with open(out, "wb") as f:
        subprocess.run(["groff", "-Tpdf", "-P-pletter"], input=source.encode(), stdout=f,
                       check=True)


# A block of two paragraphs with space between them: the fix keeps that
# space, and the first paragraph grows.
SECOND = "Members recommended a careful reassessment of procurement arrangements."
PARAGRAPHS_EXTRA = " Spending on heating and lighting stayed close to the figures of last year."


def groff_paragraphs(out):
    source = f""".ll 4.5i
.nr PS 11
.nr VS 13
.ps 11
.vs 13
.ft B
{HEADING}
.ft R
.sp
.ti 0.25i
{BLOCK}
.sp 0.6
.ti 0.25i
{SECOND}
.sp
.ti 0.25i
{NEIGHBOUR}
"""
    with open(out, "wb") as f:
        subprocess.run(["groff", "-Tpdf", "-P-pletter"], input=source.encode(), stdout=f,
                       check=True)


TEX_BODY = f"""\\pagestyle{{empty}}
\\setlength{{\\parskip}}{{6pt}}
\\setlength{{\\textwidth}}{{4.5in}}
\\begin{{document}}
\\noindent\\textbf{{{HEADING}}}

\\medskip
{BLOCK}

{NEIGHBOUR}
\\end{{document}}
"""


def pdflatex(out):
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "doc.tex"), "w") as f:
            f.write("\\documentclass[11pt,letterpaper]{article}\n" + TEX_BODY)
        run("pdflatex", "-interaction=batchmode", "doc.tex", cwd=tmp)
        os.replace(os.path.join(tmp, "doc.pdf"), out)


def lualatex(out):
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "doc.tex"), "w") as f:
            f.write("\\documentclass[10pt,letterpaper]{article}\n\\usepackage{fontspec}\n"
                    + TEX_BODY.replace("\\begin{document}",
                                       "\\begin{document}\\itshape"))
        run("lualatex", "-interaction=batchmode", "doc.tex", cwd=tmp)
        os.replace(os.path.join(tmp, "doc.pdf"), out)


def lines_of(text, width, measure):
    words, lines, line = text.split(), [], ""
    for word in words:
        trial = (line + " " + word).strip()
        if line and measure(trial) > width:
            lines.append(line)
            line = word
        else:
            line = trial
    lines.append(line)
    return lines


def cairo_pdf(out):
    surface = cairo.PDFSurface(out, 612, 792)
    ctx = cairo.Context(surface)
    ctx.select_font_face("Liberation Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_BOLD)
    ctx.set_font_size(16)
    ctx.move_to(72, 90)
    ctx.show_text(HEADING)
    ctx.set_font_size(10.5)
    y = 120
    for paragraph in (BLOCK, NEIGHBOUR):
        for line in lines_of(paragraph, 300, lambda t: ctx.text_extents(t).x_advance):
            ctx.move_to(72, y)
            ctx.show_text(line)
            y += 13.5
        y += 10
    surface.finish()


def reportlab_pdf(out):
    c = canvas.Canvas(out, pagesize=letter, pageCompression=1)
    c.setFont("Helvetica-Bold", 16)
    c.drawString(72, 792 - 90, HEADING)
    y = 792 - 120
    for paragraph, font in ((BLOCK, "Times-Italic"), (NEIGHBOUR, "Helvetica")):
        c.setFont(font, 9.5)
        for line in simpleSplit(paragraph, font, 9.5, 300):
            c.drawString(72, y, line)
            y -= 12
        y -= 10
    c.setFont("Helvetica", 9)
    c.drawString(72, 72, FOOTER)
    c.showPage()
    c.save()


def ghostscript(out):
    # Courier is monospaced: 0.6 em a character.
    size, width = 9, 300
    per_line = int(width / (0.6 * size))

    def wrap(text):
        return lines_of(text, per_line, len)

    ps = ["%!PS", "<< /PageSize [612 792] >> setpagedevice",
          "/Courier-Bold findfont 14 scalefont setfont 72 702 moveto (%s) show" % HEADING,
          "/Courier findfont %d scalefont setfont" % size]
    y = 672
    for paragraph in (BLOCK, NEIGHBOUR):
        for line in wrap(paragraph):
            ps.append("72 %d moveto (%s) show" % (y, line))
            y -= 11
        y -= 10
    ps.append("showpage")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "page.ps")
        with open(src, "w") as f:
            f.write("\n".join(ps) + "\n")
        run("ps2pdf", src, out)


def dvips_type3(out):
    """LaTeX through dvips with TeX's bitmap (PK) fonts and ps2pdf: an empty
    font map leaves dvips no Type 1 font, so every font becomes a Type 3
    font of bitmaps, with neither a name nor a font descriptor."""
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "doc.tex"), "w") as f:
            f.write("\\documentclass[11pt,letterpaper]{article}\n" + TEX_BODY)
        with open(os.path.join(tmp, "empty.map"), "w") as f:
            f.write("")
        run("latex", "-interaction=batchmode", "doc.tex", cwd=tmp)
        run("dvips", "-u", "empty.map", "-o", "doc.ps", "doc.dvi", cwd=tmp)
        run("ps2pdf", "doc.ps", os.path.abspath(out), cwd=tmp)


def tesseract_ocr(out):
    """A scanned page: the groff page rendered to a 1-bit image at 150 dpi,
    and tesseract's PDF of it, the image with an invisible text layer (text
    render mode 3) in its placeholder font, each word stretched (Tz) over
    the word of the image."""
    with tempfile.TemporaryDirectory() as tmp:
        run("pdftoppm", "-r", "150", "-mono", "-singlefile", os.path.join(HERE, "groff.pdf"),
            os.path.join(tmp, "page"))
        run("tesseract", "page.pbm", "ocr", "--dpi", "150", "-l", "eng", "pdf", cwd=tmp)
        os.replace(os.path.join(tmp, "ocr.pdf"), out)


def words_of(pdf):
    xml = subprocess.run(["pdftotext", "-bbox", "-f", "1", "-l", "1", pdf, "-"], check=True,
                         capture_output=True, text=True).stdout
    pattern = re.compile(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" '
                         r'yMax="([\d.]+)">([^<]*)</word>')
    return [(m.group(5), [float(m.group(i)) for i in range(1, 5)])
            for m in pattern.finditer(xml)]


def block_of(pdf, text=BLOCK):
    """The box of the block's words (found as the run of words that spells
    the block) and the distance between its baselines (the smallest, so that
    space between paragraphs does not count)."""
    words = words_of(pdf)
    target = text.split()
    texts = [w for w, _ in words]
    for start in range(len(texts)):
        joined, k = [], start
        while k < len(texts) and len(joined) < len(target):
            text = texts[k]
            # A hyphen at a line's end joins the word that starts a later line
            # (told by the tops: Type 3 boxes are as tall as the font's
            # bounding box, so one line's box reaches into the next).
            if text.endswith("-") and k + 1 < len(texts) and \
                    words[k + 1][1][1] > words[k][1][1] + 1:
                text = text[:-1] + texts[k + 1]
                k += 1
            joined.append(text)
            k += 1
        if joined == target:
            boxes = [b for _, b in words[start:k]]
            tops = sorted({round(b[1], 1) for b in boxes})
            pitch = min(b - a for a, b in zip(tops, tops[1:])) if len(tops) > 1 else 0
            box = [int(min(b[0] for b in boxes)) - 1, int(min(b[1] for b in boxes)) - 1,
                   int(max(b[2] for b in boxes)) + 2, int(max(b[3] for b in boxes)) + 2]
            return box, round(pitch, 2)
    raise SystemExit("block not found in " + pdf)


def block_of_rtl(pdf):
    """The box and baseline distance of a right-to-left page's block: the
    paragraph after the heading, as poppler groups the page (its words are
    in visual order, so they cannot be matched against the text)."""
    xml = subprocess.run(["pdftotext", "-bbox-layout", "-f", "1", "-l", "1", pdf, "-"],
                         check=True, capture_output=True, text=True).stdout
    number = r'"([\d.]+)"'
    coords = rf'xMin={number} yMin={number} xMax={number} yMax={number}'
    blocks = xml.split("<block ")[1:]
    block = blocks[1]
    b = [float(v) for v in re.match(coords, block).groups()]
    tops = sorted({round(float(m.group(2)), 1)
                   for m in re.finditer("<line " + coords, block)})
    pitch = min(b2 - a for a, b2 in zip(tops, tops[1:])) if len(tops) > 1 else 0
    return [int(b[0]) - 1, int(b[1]) - 1, int(b[2]) + 2, int(b[3]) + 2], round(pitch, 2)


CASES = [
    # file, maker, font as the editor reports it, size, alignment, first-line indent, class
    ("libreoffice.pdf", libreoffice, "LiberationSerif", 10.5, "justify", 18, "serif"),
    ("groff.pdf", groff, "Times-Roman", 11, "justify", 18, "serif"),
    ("pdflatex.pdf", pdflatex, "CMR10", 10.95, "justify", 15, "serif"),
    ("lualatex.pdf", lualatex, "LMRoman10-Italic", 10, "justify", 15, "serif italic"),
    ("cairo.pdf", cairo_pdf, "LiberationSans-Bold", 10.5, "left", 0, "sans bold"),
    ("reportlab.pdf", reportlab_pdf, "Times-Italic", 9.5, "left", 0, "serif italic"),
    ("ghostscript.pdf", ghostscript, "Courier", 9, "left", 0, "mono"),
    # Type 3 fonts have no name to report; the editor names them by type.
    ("dvips-type3.pdf", dvips_type3, "Type3", 10.95, "justify", 15, "serif"),
]


# Pages in other languages and layouts, all from LibreOffice Writer: each a
# flat ODT with a heading, the block and a neighbour paragraph (or, for the
# columns, a section of three balanced columns whose middle one holds the
# block), in the document's language so that the PDF carries its /Lang.
WORLD = {
    "de": dict(
        lang=("de", "DE"),
        heading="Bericht des Ausschusses",
        block=("Die Geschäftshäuser der Innenstadt wurden im vergangenen Jahr umfassend "
               "modernisiert, wobei die Versicherungsgesellschaften einen erheblichen Teil "
               "der Instandhaltungskosten übernahmen."),
        extra=(" Die Stadtverwaltung prüft nun weitere Verkehrsberuhigungsmaßnahmen für "
               "die Fußgängerzone."),
        neighbour=("Weitere Einzelheiten enthält der Anhang, der jede Abteilung mit ihren "
                   "Ausgaben und den Änderungen seit dem Vorjahr aufführt.")),
    "fr": dict(
        lang=("fr", "FR"),
        heading="Rapport du comité",
        block=("Le comité a examiné les résultats trimestriels et constaté que les dépenses "
               "de fonctionnement sont restées dans les limites du budget approuvé, bien que "
               "les frais de transport aient considérablement augmenté pendant l’hiver."),
        extra=(" Les membres ont recommandé une réévaluation attentive des procédures "
               "d’approvisionnement."),
        neighbour=("Le détail figure en annexe, qui indique pour chaque service ses dépenses "
                   "et leur évolution depuis l’an dernier.")),
    "zh": dict(
        lang=("zh", "CN"),
        heading="委员会报告",
        block=("委员会审查了本季度的财务数据，发现运营成本仍在批准的预算范围之内，"
               "但冬季几个月的交通费用大幅上升，其中燃料和车辆维修的支出增长最多。"),
        extra="委员们建议对采购安排进行认真的重新评估，并在下次会议上提交详细报告。",
        neighbour="详细情况见附件，其中列出了每个部门的支出以及与去年相比的变化。"),
}
COLUMN_FILLER = (
    "Attendance at the spring meetings was higher than in any year since the "
    "committee was formed, and the minutes of each meeting were circulated within "
    "a week.",
    "Several members asked for the figures to be published monthly rather than "
    "quarterly, so that unexpected changes could be discussed before they grew.",
)


def libreoffice_page(out, heading, paragraphs, block_index=0, lang=("en", "US"),
                     font="Liberation Serif", size=10.5, align="justify", indent=18,
                     hyphenate=False, columns=0, cjk_font=None):
    """A LibreOffice page: `paragraphs` after a bold heading, in `columns`
    balanced columns when given."""
    from xml.sax.saxutils import escape
    language = f'fo:language="{lang[0]}" fo:country="{lang[1]}"'
    if cjk_font:
        language += f' style:language-asian="{lang[0]}" style:country-asian="{lang[1]}"'
    faces = f'<style:font-face style:name="{font}" svg:font-family="\'{font}\'"/>'
    asian = ""
    if cjk_font:
        faces += f'<style:font-face style:name="{cjk_font}" svg:font-family="\'{cjk_font}\'"/>'
        asian = (f' style:font-name-asian="{cjk_font}" style:font-size-asian="{size}pt"')
    body = "\n".join(f'<text:p text:style-name="P">{escape(p)}</text:p>' for p in paragraphs)
    if columns:
        body = f'<text:section text:style-name="Sect" text:name="Columns">{body}</text:section>'
    fodt = f"""<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:font-face-decls>{faces}</office:font-face-decls>
 <office:styles><style:default-style style:family="paragraph"><style:text-properties
  {language}/></style:default-style></office:styles>
 <office:automatic-styles>
  <style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="8.5in"
   fo:page-height="11in" fo:margin-top="1in" fo:margin-bottom="1in" fo:margin-left="1in"
   fo:margin-right="{1 if columns else 3}in"/></style:page-layout>
  <style:style style:name="Sect" style:family="section"><style:section-properties>
   <style:columns fo:column-count="{columns or 1}" fo:column-gap="0.25in"/>
   </style:section-properties></style:style>
  <style:style style:name="H" style:family="paragraph"><style:paragraph-properties
   fo:margin-bottom="12pt"/><style:text-properties style:font-name="{font}"
   fo:font-size="16pt" fo:font-weight="bold"{asian.replace(f'{size}pt', '16pt')}
   style:font-weight-asian="bold"/></style:style>
  <style:style style:name="P" style:family="paragraph"><style:paragraph-properties
   fo:text-align="{align}" fo:text-indent="{indent}pt" fo:margin-bottom="10pt"/>
   <style:text-properties style:font-name="{font}" fo:font-size="{size}pt"{asian}
   fo:hyphenate="{str(hyphenate).lower()}" fo:hyphenation-remain-char-count="3"
   fo:hyphenation-push-char-count="2"/></style:style>
 </office:automatic-styles>
 <office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1"/>
 </office:master-styles>
 <office:body><office:text>
  <text:p text:style-name="H">{escape(heading)}</text:p>
  {body}
 </office:text></office:body></office:document>
"""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "page.fodt")
        with open(src, "w") as f:
            f.write(fodt)
        run("soffice", "--headless", "--convert-to", "pdf", "--outdir", tmp, src)
        os.replace(os.path.join(tmp, "page.pdf"), out)


def block_of_cjk(pdf, text):
    """The box of a CJK block: poppler's words there are runs of characters
    without blanks, so the block is the run of words that spells it."""
    words = words_of(pdf)
    for start in range(len(words)):
        joined, k = "", start
        while k < len(words) and len(joined) < len(text):
            joined += words[k][0]
            k += 1
        if joined == text:
            boxes = [b for _, b in words[start:k]]
            tops = sorted({round(b[1], 1) for b in boxes})
            pitch = min(b - a for a, b in zip(tops, tops[1:])) if len(tops) > 1 else 0
            box = [int(min(b[0] for b in boxes)) - 1, int(min(b[1] for b in boxes)) - 1,
                   int(max(b[2] for b in boxes)) + 2, int(max(b[3] for b in boxes)) + 2]
            return box, round(pitch, 2)
    raise SystemExit("block not found in " + pdf)


def world_cases():
    cases = []

    def case(name, box, pitch, font, align, indent, kind, ori, new, **more):
        entry = {"file": name, "bbox": box, "font": font, "font_size": 10.5, "align": align,
                 "first_line_indent": indent, "leading": pitch, "class": kind,
                 "ori_text": ori, "new_text": new}
        entry.update(more)
        cases.append(entry)

    for code, kind in (("de", "justify"), ("fr", "justify")):
        w = WORLD[code]
        name = f"libreoffice-{code}.pdf"
        libreoffice_page(name, w["heading"], (w["block"], w["neighbour"]), lang=w["lang"],
                         hyphenate=True)
        box, pitch = block_of(name, w["block"])
        # Where the page's text in the block's font holds every character
        # of the new text, the service draws it in the document's own font.
        own = set(w["block"] + w["extra"]) <= set(w["block"] + w["neighbour"])
        case(name, box, pitch, "LiberationSerif", kind, 18, "serif", w["block"],
             w["block"] + w["extra"], language="-".join(w["lang"]),
             **({"own_font": True} if own else {}))

    w = WORLD["zh"]
    libreoffice_page("libreoffice-zh.pdf", w["heading"], (w["block"], w["neighbour"]),
                     lang=w["lang"], indent=21, cjk_font="AR PL UMing CN")
    box, pitch = block_of_cjk("libreoffice-zh.pdf", w["block"])
    case("libreoffice-zh.pdf", box, pitch, "UMingCN", "justify", 21, "serif", w["block"],
         w["block"] + w["extra"], language="zh-CN", cjk=True)

    # Three balanced columns: the block is the middle column's first paragraph.
    paragraphs = (COLUMN_FILLER[0], NEIGHBOUR, BLOCK, COLUMN_FILLER[1], HEADING + ".",
                  COLUMN_FILLER[0])
    libreoffice_page("libreoffice-columns.pdf", HEADING, paragraphs, columns=3, hyphenate=True,
                     indent=12)
    box, pitch = block_of("libreoffice-columns.pdf", BLOCK)
    case("libreoffice-columns.pdf", box, pitch, "LiberationSerif", "justify", 12, "serif",
         BLOCK, BLOCK + EXTRA, language="en-US")

    # Ragged right without hyphens.
    libreoffice_page("libreoffice-ragged.pdf", HEADING, (BLOCK, NEIGHBOUR), align="start",
                     indent=0, font="Liberation Sans")
    box, pitch = block_of("libreoffice-ragged.pdf", BLOCK)
    case("libreoffice-ragged.pdf", box, pitch, "LiberationSans", "left", 0, "sans", BLOCK,
         BLOCK + EXTRA, language="en-US")
    return cases


def main():
    os.chdir(HERE)
    cases = []
    for name, make, font, size, align, indent, kind in CASES:
        make(name)
        box, pitch = block_of(name)
        cases.append({"file": name, "bbox": box, "font": font, "font_size": size,
                      "align": align, "first_line_indent": indent, "leading": pitch,
                      "class": kind, "ori_text": BLOCK, "new_text": BLOCK + EXTRA})
    groff_paragraphs("groff-paragraphs.pdf")
    box, pitch = block_of("groff-paragraphs.pdf", BLOCK + " " + SECOND)
    cases.append({"file": "groff-paragraphs.pdf", "bbox": box, "font": "Times-Roman",
                  "font_size": 11, "align": "justify", "first_line_indent": 18,
                  "leading": pitch, "class": "serif", "ori_text": BLOCK + "\n" + SECOND,
                  "new_text": BLOCK + PARAGRAPHS_EXTRA + "\n" + SECOND})
    # The scanned page's text layer, as its placeholder font reports it; the
    # new text stays invisible over the image, in a sans stretched to the
    # image's words.
    tesseract_ocr("tesseract-ocr.pdf")
    box, pitch = block_of("tesseract-ocr.pdf")
    cases.append({"file": "tesseract-ocr.pdf", "bbox": box, "font": "GlyphLessFont",
                  "font_size": 10, "align": "justify", "first_line_indent": 18,
                  "leading": pitch, "class": "sans", "invisible": True, "ori_text": BLOCK,
                  "new_text": BLOCK + EXTRA})
    cases += world_cases()
    for script, t in RTL.items():
        name = script + ".pdf"
        libreoffice_rtl(name, script)
        box, pitch = block_of_rtl(name)
        cases.append({"file": name, "bbox": box, "font": t["font"].replace(" ", ""),
                      "font_size": t["size"], "align": t["align"],
                      "first_line_indent": t["indent"], "leading": pitch, "class": t["class"],
                      "direction": "rtl", "ori_text": t["block"],
                      "new_text": t["block"] + t["extra"],
                      **({"own_font": True} if t.get("own_font") else {})})
    for case in list(cases):
        if case["file"] in EMBEDDED:
            cases.append(dict(case, name=case["file"] + " in its own font",
                              new_text=OWN_FONT_TEXT, own_font=True))
    with open("cases.json", "w") as f:
        json.dump(cases, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
