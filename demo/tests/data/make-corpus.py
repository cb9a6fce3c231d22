#!/usr/bin/python3
# Makes the demo editor's corpus of real pages: each PDF from a real producer,
# and beside it NAME.txt with the paragraphs a reader sees on the page, one
# per line, in reading order (what the editor's blocks must match).
# Run from this directory; needs soffice, pdflatex, groff, gs and python3-cairo.
# With names (libreoffice latex-logo latex-twocolumn tex-section groff cairo
# cairo-tight libreoffice-styles libreoffice-mono libreoffice-cjk latex-hanging
# latex-threecolumn latex-footer cairo-hyphen) only those files are made again.
# The producers are not needed to run the tests: the outputs are committed.
import os, subprocess, shutil, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

def write(name, text):
    with open(os.path.join(HERE, name), "w") as f:
        f.write(text)

def expected(name, paragraphs):
    write(name + ".txt", "".join(p + "\n" for p in paragraphs))

def run(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

# --- LibreOffice: a heading and three justified paragraphs, A4 with 2 cm margins
LO_PARAS = [
    "Quarterly water report",
    "The garden collected rain in two barrels this spring. Each barrel holds about two hundred "
    "litres, and both were full by the end of April after a wet month.",
    "Most of the water went to the vegetable beds. The beds nearest the shed dried out first, "
    "so they were watered every second evening during the warm weeks of May.",
    "Next year a third barrel will stand by the greenhouse, where the tomatoes need water most.",
]
def libreoffice(tmp):
    paras = "".join(
        '<text:p text:style-name="%s">%s</text:p>\n' % ("H" if i == 0 else "Body", p)
        for i, p in enumerate(LO_PARAS))
    fodt = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:font-face-decls>
 <style:font-face style:name="DejaVu Serif" svg:font-family="'DejaVu Serif'" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"/>
</office:font-face-decls>
<office:styles>
 <style:style style:name="Body" style:family="paragraph">
  <style:paragraph-properties fo:margin-bottom="0.35cm" fo:text-align="justify"/>
  <style:text-properties style:font-name="DejaVu Serif" fo:font-size="11pt"/>
 </style:style>
 <style:style style:name="H" style:family="paragraph">
  <style:paragraph-properties fo:margin-bottom="0.4cm"/>
  <style:text-properties style:font-name="DejaVu Serif" fo:font-size="16pt" fo:font-weight="bold"/>
 </style:style>
</office:styles>
<office:automatic-styles>
 <style:page-layout style:name="pm1">
  <style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm"
   fo:margin-top="2cm" fo:margin-bottom="2cm" fo:margin-left="2cm" fo:margin-right="2cm"/>
 </style:page-layout>
</office:automatic-styles>
<office:master-styles>
 <style:master-page style:name="Standard" style:page-layout-name="pm1"/>
</office:master-styles>
<office:body><office:text>
%s</office:text></office:body></office:document>
""" % paras
    with open(os.path.join(tmp, "libreoffice.fodt"), "w") as f:
        f.write(fodt)
    shutil.copy(os.path.join(tmp, "libreoffice.fodt"), os.path.join(HERE, "libreoffice.fodt"))
    run(["soffice", "--headless", "-env:UserInstallation=file://" + tmp + "/lo",
         "--convert-to", "pdf", "libreoffice.fodt"], tmp)
    shutil.copy(os.path.join(tmp, "libreoffice.pdf"), os.path.join(HERE, "libreoffice.pdf"))
    expected("libreoffice", LO_PARAS)

def latex(name, source, paragraphs, tmp, engine="pdflatex"):
    write(name + ".tex", source)
    shutil.copy(os.path.join(HERE, name + ".tex"), tmp)
    run([engine, "-interaction=nonstopmode", name + ".tex"], tmp)
    shutil.copy(os.path.join(tmp, name + ".pdf"), os.path.join(HERE, name + ".pdf"))
    expected(name, paragraphs)

# --- pdfTeX: the LaTeX logo and footnote marks inside paragraphs ----------
LOGO_TEX = r"""\documentclass[11pt]{article}
\usepackage[a5paper,margin=2cm]{geometry}
\setlength{\parskip}{6pt}
\pagestyle{empty}
\begin{document}
\noindent This page was set with \LaTeX{} from a short source file, and the
logo above sits inside the first paragraph like any other word of it.\footnote{A
note at the foot of the page.}

\noindent A second paragraph follows after a blank line, with a square r$^2$ and an
index x$_i$ in its middle and a few more words to fill its second line.
\end{document}
"""
LOGO_PARAS = [
    "This page was set with LATEX from a short source file, and the logo above sits inside "
    "the first paragraph like any other word of it.1",
    "A second paragraph follows after a blank line, with a square r2 and an index xi in its "
    "middle and a few more words to fill its second line.",
    "1A note at the foot of the page.",
]

# --- pdfTeX: two columns with a 10 pt gutter ---------------------------------
COLUMN_A = ("The left column begins the story of the old mill by the river, where the "
            "wheel turned for two hundred years and ground the grain of every farm "
            "in the valley until the last miller retired.")
COLUMN_B = ("The right column tells of the new bridge that was built beside the mill, "
            "a light steel span that carries walkers and cyclists over the water "
            "to the meadows on the far bank.")
TWOCOL_TEX = r"""\documentclass[10pt,twocolumn]{article}
\usepackage[paperwidth=360pt,paperheight=300pt,margin=36pt]{geometry}
\setlength{\columnsep}{10pt}
\pagestyle{empty}
\raggedright
\begin{document}
\noindent %s

\newpage
\noindent %s
\end{document}
""" % (COLUMN_A, COLUMN_B)

# --- pdfTeX: a section of indented paragraphs with hyphenated line ends -----
SECTION_PARAS = [
    "Structural engineering concerns the analysis and design of structures that support or "
    "resist loads, a discipline that grew out of civil engineering.",
    "Engineers consider the strength, stiffness and stability of every structural member, "
    "together with the considerable uncertainties of materials and workmanship.",
    "Contemporary practice relies on computational modelling, although approximate hand "
    "calculations remain indispensable for checking the plausibility of results.",
    "Maintenance programmes extend the serviceable lifetime of infrastructure considerably.",
    "Documentation accompanies everything.",
]
SECTION_TEX = (r"""\documentclass[11pt]{article}
\usepackage[paperwidth=300pt,paperheight=520pt,margin=30pt]{geometry}
\pagestyle{empty}
\begin{document}
""" + "\n\n".join(SECTION_PARAS) + "\n\\end{document}\n")

# --- groff: ms paragraphs ----------------------------------------------------
GROFF_PARAS = [
    "The workshop opens at eight in the morning and closes at six in the evening on every "
    "weekday, with a short break at noon.",
    "Visitors are welcome on Saturdays, when the volunteers repair bicycles, radios and "
    "small furniture for anyone who brings them along.",
    "Tools stay in the workshop.",
]
def groff(tmp):
    src = ".pl 5i\n.nr LL 4i\n.ll 4i\n.nr PO 0.75i\n.po 0.75i\n.nr HM 0.5i\n.nr FM 0.5i\n" + \
          "".join(".LP\n" + p + "\n" for p in GROFF_PARAS)
    write("groff.ms", src)
    with open(os.path.join(HERE, "groff.ms")) as f, open(os.path.join(tmp, "groff.ps"), "w") as out:
        subprocess.run(["groff", "-ms", "-Tps", "-P-p5i,5.5i"], stdin=f, stdout=out, check=True)
    run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
         "-sOutputFile=groff.pdf", "groff.ps"], tmp)
    shutil.copy(os.path.join(tmp, "groff.pdf"), os.path.join(HERE, "groff.pdf"))
    expected("groff", GROFF_PARAS)

# --- cairo: paragraphs, a raised mark, a rotated watermark ------------------
CAIRO_PARAS = [
    "Cairo draws this page line by line, with an ordinary paragraph of several words on each line.",
    "The second paragraph sits below a wider gap and keeps its own left edge on every line.",
]
def cairo_page():
    import cairo
    path = os.path.join(HERE, "cairo.pdf")
    surface = cairo.PDFSurface(path, 360, 300)
    cr = cairo.Context(surface)
    cr.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    # A large watermark across the page, drawn first, under the text.
    cr.save()
    cr.set_source_rgb(0.85, 0.85, 0.85)
    cr.set_font_size(60)
    cr.move_to(60, 260)
    cr.rotate(-0.6)
    cr.show_text("DRAFT")
    cr.restore()
    cr.set_source_rgb(0, 0, 0)
    cr.set_font_size(10)
    def paragraph(text, top, width=280):
        words = text.split()
        y = top
        line = []
        for w in words:
            trial = " ".join(line + [w])
            if cr.text_extents(trial).x_advance > width and line:
                cr.move_to(40, y); cr.show_text(" ".join(line)); y += 13; line = [w]
            else:
                line.append(w)
        cr.move_to(40, y); cr.show_text(" ".join(line))
        return y
    bottom = paragraph(CAIRO_PARAS[0], 50)
    paragraph(CAIRO_PARAS[1], bottom + 24)
    surface.finish()
    expected("cairo", CAIRO_PARAS)

# --- cairo: a paragraph with a smaller note set close under it, as table rows
# and captions often are: their boxes overlap by about a point and a quarter
# before any edit (10 pt type, the 7 pt note's first baseline 7.6 pt below the
# last line's). The note is the longest paragraph with one below it: the
# one the corpus test edits.
TIGHT_PARAS = [
    "The pump house stands at the lower end of the field and lifts water from the brook "
    "into the two tanks on the slope.",
    "Note: the tanks are emptied in October and stay dry through the winter months, "
    "when frost would split the seams of the older one. The valves are opened by hand, "
    "the pipes are drained from the lowest point, and the covers are tied down against "
    "the wind before the first cold night. In spring the tanks are rinsed and filled again.",
    "Repairs are booked with the parish office a week ahead.",
]
def cairo_tight():
    import cairo
    path = os.path.join(HERE, "cairo-tight.pdf")
    surface = cairo.PDFSurface(path, 360, 300)
    cr = cairo.Context(surface)
    cr.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    cr.set_source_rgb(0, 0, 0)
    def paragraph(text, top, size, pitch, width=280):
        cr.set_font_size(size)
        words = text.split()
        y = top
        line = []
        for w in words:
            trial = " ".join(line + [w])
            if cr.text_extents(trial).x_advance > width and line:
                cr.move_to(40, y); cr.show_text(" ".join(line)); y += pitch; line = [w]
            else:
                line.append(w)
        cr.move_to(40, y); cr.show_text(" ".join(line))
        return y
    bottom = paragraph(TIGHT_PARAS[0], 50, 10, 12)
    bottom = paragraph(TIGHT_PARAS[1], bottom + 7.6, 7, 9)
    paragraph(TIGHT_PARAS[2], bottom + 30, 10, 12)
    surface.finish()
    expected("cairo-tight", TIGHT_PARAS)

# --- LibreOffice documents of a few paragraph styles, from flat ODF ----------
LO_HEAD = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:font-face-decls>
%s</office:font-face-decls>
<office:styles>
%s</office:styles>
<office:automatic-styles>
 <style:page-layout style:name="pm1">
  <style:page-layout-properties fo:page-width="%s" fo:page-height="%s"
   fo:margin-top="1.5cm" fo:margin-bottom="1.5cm" fo:margin-left="1.5cm" fo:margin-right="1.5cm"/>
 </style:page-layout>
</office:automatic-styles>
<office:master-styles>
 <style:master-page style:name="Standard" style:page-layout-name="pm1"/>
</office:master-styles>
<office:body><office:text>
%s</office:text></office:body></office:document>
"""
def face(name):
    return ' <style:font-face style:name="%s" svg:font-family="\'%s\'"/>\n' % (name, name)
def pstyle(name, font, size, align="start", below="0.3cm", extra="", text_extra=""):
    return (' <style:style style:name="%s" style:family="paragraph">\n'
            '  <style:paragraph-properties fo:margin-bottom="%s" fo:text-align="%s"%s/>\n'
            '  <style:text-properties style:font-name="%s" fo:font-size="%s"%s/>\n'
            ' </style:style>\n') % (name, below, align, extra, font, size, text_extra)
def tstyle(name, props):
    return (' <style:style style:name="%s" style:family="text">\n'
            '  <style:text-properties %s/>\n </style:style>\n') % (name, props)
def lo_doc(name, fonts, styles, body, width, height, paragraphs):
    write(name + ".fodt", LO_HEAD % ("".join(face(f) for f in fonts), styles, width, height, body))
    lo_convert(name, paragraphs)
def lo_convert(name, paragraphs):
    tmp = tempfile.mkdtemp()
    try:
        shutil.copy(os.path.join(HERE, name + ".fodt"), tmp)
        run(["soffice", "--headless", "-env:UserInstallation=file://" + tmp + "/lo",
             "--convert-to", "pdf", name + ".fodt"], tmp)
        shutil.copy(os.path.join(tmp, name + ".pdf"), os.path.join(HERE, name + ".pdf"))
    finally:
        shutil.rmtree(tmp)
    expected(name, paragraphs)
def p(style, text):
    return '<text:p text:style-name="%s">%s</text:p>\n' % (style, text)
def span(style, text):
    return '<text:span text:style-name="%s">%s</text:span>' % (style, text)

# A heading only 18 % larger than the body, bold, with little space under it;
# a justified paragraph with bold, italic, monospace and red words in it; a
# second paragraph.
STYLES_PARAS = [
    "Notes on the orchard",
    "The old trees were pruned in February, and the cut branches were stacked to dry beside "
    "the wall. The pears gave a heavy crop, the apples a light one, and the plums almost none "
    "at all after the late frost; the list is kept in the file harvest.txt on the shared disk.",
    "Next winter the oldest apple tree will be taken down and a young one planted in its place.",
]
def lo_styles(tmp):
    styles = (pstyle("H", "Liberation Serif", "13pt", below="0.1cm", text_extra=' fo:font-weight="bold"')
              + pstyle("Body", "Liberation Serif", "11pt", align="justify")
              + tstyle("B", 'fo:font-weight="bold"') + tstyle("I", 'fo:font-style="italic"')
              + tstyle("M", 'style:font-name="Liberation Mono"')
              + tstyle("R", 'fo:color="#c00000"'))
    body = (p("H", STYLES_PARAS[0])
            + p("Body", "The old trees were pruned in " + span("B", "February") + ", and the cut "
                "branches were stacked to dry beside the wall. The pears gave a "
                + span("I", "heavy crop") + ", the apples a light one, and the plums "
                + span("R", "almost none at all") + " after the late frost; the list is kept in "
                "the file " + span("M", "harvest.txt") + " on the shared disk.")
            + p("Body", STYLES_PARAS[2]))
    lo_doc("libreoffice-styles", ["Liberation Serif", "Liberation Mono"], styles, body,
           "12cm", "10cm", STYLES_PARAS)

# A monospace paragraph, whose word spaces line up down the lines, and a
# justified one on a narrow page, whose stretched spaces do too.
MONO_PARAS = [
    "The copy job runs at two each night and it takes the home dirs, the mail, the logs and "
    "the dumps of the data base, and puts them all on a disk in the cellar and once a week "
    "on tape.",
    "A justified paragraph on a narrow page stretches its word spaces until they are as wide "
    "as a short word, and on some lines the wide spaces stand above each other down the "
    "whole paragraph like a gutter between columns.",
    "The end.",
]
def lo_mono(tmp):
    styles = (pstyle("Mono", "Liberation Mono", "9pt")
              + pstyle("Body", "Liberation Serif", "11pt", align="justify"))
    body = p("Mono", MONO_PARAS[0]) + p("Body", MONO_PARAS[1]) + p("Body", MONO_PARAS[2])
    lo_doc("libreoffice-mono", ["Liberation Serif", "Liberation Mono"], styles, body,
           "9cm", "13cm", MONO_PARAS)

# Chinese broken across lines without spaces, Hebrew set right to left.
CJK_PARAS = [
    "春天的时候，村子里的农民开始在田地里播种水稻和蔬菜。今年的雨水比往年多，所以大家都希望秋天能有一个好收成。",
    "הספרייה העירונית פתוחה בכל יום מהבוקר ועד הערב, והקוראים יכולים לשאול ספרים חדשים ולהחזיר אותם בתוך שלושה שבועות.",
    "Both paragraphs above are read in their own order.",
]
def lo_cjk(tmp):
    styles = (pstyle("Zh", "AR PL UMing CN", "11pt", extra="",
                     text_extra=' style:font-name-asian="AR PL UMing CN" style:font-size-asian="11pt"'
                                ' style:language-asian="zh" style:country-asian="CN"')
              + pstyle("He", "DejaVu Sans", "10pt", align="end",
                       extra=' style:writing-mode="rl-tb"',
                       text_extra=' style:font-name-complex="DejaVu Sans" style:font-size-complex="10pt"'
                                  ' style:language-complex="he" style:country-complex="IL"')
              + pstyle("Body", "DejaVu Sans", "10pt"))
    body = p("Zh", CJK_PARAS[0]) + p("He", CJK_PARAS[1]) + p("Body", CJK_PARAS[2])
    lo_doc("libreoffice-cjk", ["AR PL UMing CN", "DejaVu Sans"], styles, body,
           "10cm", "12cm", CJK_PARAS)

# --- pdfTeX: hanging-indent paragraphs, as a list of references is set -------
HANGING_PARAS = [
    "Abel, M. and Brandt, K. A field guide to the mosses of the northern hills, with keys to "
    "the common species and notes on where each one grows. Second edition, 1998.",
    "Carver, L. The dry stone walls of the valley: how they were built, how they fall and "
    "how they are mended again by hand. Parish Press, 2004.",
    "Each entry starts at the margin and its further lines are set in, so that the names "
    "stand out on the left.",
]
HANGING_TEX = (r"""\documentclass[10pt]{article}
\usepackage[paperwidth=300pt,paperheight=330pt,margin=30pt]{geometry}
\pagestyle{empty}
\setlength{\parindent}{0pt}
\setlength{\parskip}{4pt}
\begin{document}
""" + "".join("\\hangindent=2em\\hangafter=1 %s\n\n" % t for t in HANGING_PARAS[:2])
    + HANGING_PARAS[2] + "\n\\end{document}\n")

# --- pdfTeX: three justified columns, each a paragraph of its own ------------
THREE_PARAS = [
    "The first column describes the harbour as the fishermen knew it, with its stone quay, "
    "the net sheds and the little chapel at the end of the mole.",
    "The second column follows the ferry that leaves the harbour twice a day and crosses the "
    "bay to the island, where the boat is met by a cart.",
    "The third column ends the walk at the lighthouse, whose keeper had the opportunity to "
    "make drawings of every ship that passed the point.",
]
THREE_TEX = (r"""\documentclass[9pt]{article}
\usepackage[paperwidth=420pt,paperheight=260pt,margin=30pt]{geometry}
\usepackage{multicol}
\pagestyle{empty}
\setlength{\parindent}{0pt}
\setlength{\columnsep}{12pt}
\begin{document}
\begin{multicols}{3}
""" + "\n\n\\columnbreak\n\n".join(THREE_PARAS) + "\n\\end{multicols}\n\\end{document}\n")

# --- pdfTeX: a page whose number stands in the footer under the body ---------
FOOTER_PARAS = [
    "The body of this page ends well above its foot, where the page number stands alone in "
    "the middle of the line, as in most books and reports.",
    "Text that runs on below the last line of the body runs into the footer, not into free "
    "space, even where nothing else is drawn there yet.",
    "1",
]
FOOTER_TEX = (r"""\documentclass[10pt]{article}
\usepackage[paperwidth=300pt,paperheight=200pt,margin=30pt,footskip=24pt]{geometry}
\pagestyle{plain}
\setlength{\parindent}{0pt}
\setlength{\parskip}{6pt}
\begin{document}
""" + "\n\n".join(FOOTER_PARAS[:2]) + "\n\\vspace*{\\fill}\n\\end{document}\n")

# --- cairo: a French paragraph whose line-end hyphens are glyph runs of their
# own, set a little apart from the syllable, as some typesetters emit them.
HYPHEN_PARAS = [
    "Les habitants du village devraient recevoir les nouvelles informations concernant la "
    "reconstruction du pont avant la fin du printemps.",
    "La mairie publiera le calendrier des travaux.",
]
HYPHEN_LINES = [["Les habitants du village de", "-"], ["vraient recevoir les nouvelles infor", "-"],
                ["mations concernant la reconstruc", "-"], ["tion du pont avant la fin du printemps."]]
def cairo_hyphen():
    import cairo
    surface = cairo.PDFSurface(os.path.join(HERE, "cairo-hyphen.pdf"), 300, 200)
    cr = cairo.Context(surface)
    cr.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    cr.set_source_rgb(0, 0, 0)
    cr.set_font_size(10)
    y = 40
    for pieces in HYPHEN_LINES:
        cr.move_to(30, y)
        cr.show_text(pieces[0])
        if len(pieces) > 1:
            x, _ = cr.get_current_point()
            cr.move_to(x + 1.2, y)
            cr.show_text(pieces[1])
        y += 13
    cr.move_to(30, y + 12)
    cr.show_text(HYPHEN_PARAS[1])
    surface.finish()
    expected("cairo-hyphen", HYPHEN_PARAS)

def main():
    makers = {
        "libreoffice": libreoffice,
        "latex-logo": lambda tmp: latex("latex-logo", LOGO_TEX, LOGO_PARAS, tmp),
        "latex-twocolumn": lambda tmp: latex("latex-twocolumn", TWOCOL_TEX,
                                             [COLUMN_A, COLUMN_B], tmp),
        "tex-section": lambda tmp: latex("tex-section", SECTION_TEX, SECTION_PARAS, tmp),
        "groff": groff,
        "cairo": lambda tmp: cairo_page(),
        "cairo-tight": lambda tmp: cairo_tight(),
        "libreoffice-styles": lo_styles,
        "libreoffice-mono": lo_mono,
        "libreoffice-cjk": lo_cjk,
        "latex-hanging": lambda tmp: latex("latex-hanging", HANGING_TEX, HANGING_PARAS, tmp),
        "latex-threecolumn": lambda tmp: latex("latex-threecolumn", THREE_TEX, THREE_PARAS, tmp),
        "latex-footer": lambda tmp: latex("latex-footer", FOOTER_TEX, FOOTER_PARAS, tmp),
        "cairo-hyphen": lambda tmp: cairo_hyphen(),
    }
    wanted = sys.argv[1:] or list(makers)
    tmp = tempfile.mkdtemp()
    try:
        for name in wanted:
            makers[name](tmp)
    finally:
        shutil.rmtree(tmp)

if __name__ == "__main__":
    main()
