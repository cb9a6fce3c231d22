#!/usr/bin/env bash
# Writes the pdf target's seeds made by real producers: ghostscript's
# pdfwrite from a small PostScript page, and pdflatex. Their output depends
# on the installed versions, so they are made once and committed; see
# corpus/MANIFEST.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$here/corpus/pdf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

cat > "$work/page.ps" <<'PS'
%!PS
/Helvetica findfont 12 scalefont setfont
72 700 moveto (Quarterly results were strong, and grew in every region.) show
/Times-Bold findfont 14 scalefont setfont
72 680 moveto (Revenue) show 0.5 0 0 setrgbcolor ( 4%) show
showpage
PS
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -dCompatibilityLevel=1.5 \
   -sOutputFile="$out/ghostscript.pdf" "$work/page.ps"

cat > "$work/note.tex" <<'TEX'
\documentclass{article}
\pagestyle{empty}
\begin{document}
Quarterly results were strong, and grew in every region.
\textbf{Revenue} rose by 4\,\% -- \emph{again}.
\end{document}
TEX
(cd "$work" && pdflatex -interaction=batchmode note.tex >/dev/null)
cp "$work/note.pdf" "$out/pdflatex.pdf"
