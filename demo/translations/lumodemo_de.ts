<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>KDocTab</name>
    <message>
        <source>Editing block %1 on page %2: Ctrl+Return applies, Esc cancels</source>
        <translation>Block %1 auf Seite %2 wird bearbeitet: Strg+Eingabe übernimmt, Esc bricht ab</translation>
    </message>
</context>
<context>
    <name>KxPdfMainWindow</name>
    <message>
        <source>block %1 now overlaps block %2 by %3 (%4 of its %5 height)</source>
        <translation>Block %1 überlappt jetzt Block %2 um %3 (%4 seiner Höhe von %5)</translation>
    </message>
    <message>
        <source>block %1 runs %2 past the page body</source>
        <translation>Block %1 reicht %2 über den Satzspiegel hinaus</translation>
    </message>
    <message>
        <source>block %1 fits: no overlap, inside the page body</source>
        <translation>Block %1 passt: keine Überlappung, innerhalb des Satzspiegels</translation>
    </message>
    <message>
        <source>no edited block to compare against</source>
        <translation>kein bearbeiteter Block zum Vergleichen</translation>
    </message>
    <message>
        <source>word &quot;%1&quot; of block %2 is missing or moved (was at %3, %4)</source>
        <translation>Wort &quot;%1&quot; von Block %2 fehlt oder ist verschoben (war bei %3, %4)</translation>
    </message>
    <message>
        <source>the fixed block has no text</source>
        <translation>der korrigierte Block hat keinen Text</translation>
    </message>
    <message>
        <source>text appeared outside the fixed block, at %1, %2: &quot;%3&quot;</source>
        <translation>Text außerhalb des korrigierten Blocks erschienen, bei %1, %2: &quot;%3&quot;</translation>
    </message>
    <message>
        <source>the fixed text still does not fit: %1</source>
        <translation>der korrigierte Text passt noch nicht: %1</translation>
    </message>
    <message>
        <source>block %1 now %2 x %3 pt at (%4, %5), inside the body, clear of the others; %6 other words unchanged</source>
        <translation>Block %1 jetzt %2 x %3 pt bei (%4, %5), im Satzspiegel, frei von den anderen; %6 andere Wörter unverändert</translation>
    </message>
    <message>
        <source>The AI fix cannot fit block %1: even set smaller, its text needs %2 of height and the block can grow to %3 only. Shorten it by about %4 words, or make room below it. The page is unchanged.</source>
        <translation>Die KI-Korrektur kann Block %1 nicht einpassen: Auch kleiner gesetzt braucht sein Text %2 Höhe, der Block kann aber nur auf %3 wachsen. Kürzen Sie ihn um etwa %4 Wörter oder schaffen Sie darunter Platz. Die Seite ist unverändert.</translation>
    </message>
    <message>
        <source>The AI fix ended without a result for the page; the page is unchanged</source>
        <translation>Die KI-Korrektur endete ohne Ergebnis für die Seite; die Seite ist unverändert</translation>
    </message>
    <message>
        <source>The AI fix of block %1 did not succeed: %2. The page is unchanged.</source>
        <translation>Die KI-Korrektur von Block %1 ist nicht gelungen: %2. Die Seite ist unverändert.</translation>
    </message>
    <message>
        <source>Set at %1 % in %2, 1 line</source>
        <translation>Gesetzt mit %1 % in %2, 1 Zeile</translation>
    </message>
    <message>
        <source>Set at %1 % in %2, %3 lines</source>
        <translation>Gesetzt mit %1 % in %2, %3 Zeilen</translation>
    </message>
    <message>
        <source>Ready. Double-click a paragraph to edit it.</source>
        <translation>Bereit. Doppelklicken Sie auf einen Absatz, um ihn zu bearbeiten.</translation>
    </message>
    <message>
        <source>The AI add-on is not loaded (%1); editing works without AI Fix.</source>
        <translation>Das KI-Add-on ist nicht geladen (%1); Bearbeiten geht ohne KI-Korrektur.</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>&amp;Datei</translation>
    </message>
    <message>
        <source>&amp;Open...</source>
        <translation>Ö&amp;ffnen...</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>&amp;Speichern</translation>
    </message>
    <message>
        <source>Save &amp;As...</source>
        <translation>Speichern &amp;unter...</translation>
    </message>
    <message>
        <source>&amp;Close Tab</source>
        <translation>Tab s&amp;chließen</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>&amp;Beenden</translation>
    </message>
    <message>
        <source>&amp;Edit</source>
        <translation>&amp;Bearbeiten</translation>
    </message>
    <message>
        <source>&amp;Undo</source>
        <translation>&amp;Rückgängig</translation>
    </message>
    <message>
        <source>AI &amp;Fix</source>
        <translation>&amp;KI-Korrektur</translation>
    </message>
    <message>
        <source>Run the AI fix for the edited block that overlaps or runs past the page body (Ctrl+Shift+F)</source>
        <translation>Die KI-Korrektur für den bearbeiteten Block ausführen, der überlappt oder über den Satzspiegel hinausragt (Strg+Umschalt+F)</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>Bearbeiten</translation>
    </message>
    <message>
        <source>&amp;View</source>
        <translation>&amp;Ansicht</translation>
    </message>
    <message>
        <source>Zoom &amp;In</source>
        <translation>Ver&amp;größern</translation>
    </message>
    <message>
        <source>Zoom &amp;Out</source>
        <translation>Ver&amp;kleinern</translation>
    </message>
    <message>
        <source>&amp;Actual Size</source>
        <translation>&amp;Originalgröße</translation>
    </message>
    <message>
        <source>Fit &amp;Width</source>
        <translation>An &amp;Breite anpassen</translation>
    </message>
    <message>
        <source>&amp;Account</source>
        <translation>&amp;Konto</translation>
    </message>
    <message>
        <source>Sign &amp;In as Demo User</source>
        <translation>Als Demo-Benutzer &amp;anmelden</translation>
    </message>
    <message>
        <source>Signed in as Demo User, with the AI privilege</source>
        <translation>Als Demo-Benutzer angemeldet, mit KI-Berechtigung</translation>
    </message>
    <message>
        <source>Sign &amp;Out</source>
        <translation>Ab&amp;melden</translation>
    </message>
    <message>
        <source>Signed out: AI Fix is not offered</source>
        <translation>Abgemeldet: KI-Korrektur wird nicht angeboten</translation>
    </message>
    <message>
        <source>&amp;Withdraw AI Privilege</source>
        <translation>KI-Berechtigung &amp;entziehen</translation>
    </message>
    <message>
        <source>AI privilege withdrawn: AI Fix is not offered</source>
        <translation>KI-Berechtigung entzogen: KI-Korrektur wird nicht angeboten</translation>
    </message>
    <message>
        <source>&amp;Grant AI Privilege</source>
        <translation>KI-Berechtigung &amp;erteilen</translation>
    </message>
    <message>
        <source>AI privilege granted</source>
        <translation>KI-Berechtigung erteilt</translation>
    </message>
    <message>
        <source>Usage events</source>
        <translation>Nutzungsereignisse</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>Zeit</translation>
    </message>
    <message>
        <source>Event</source>
        <translation>Ereignis</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message>
        <source>Signed out</source>
        <translation>Abgemeldet</translation>
    </message>
    <message>
        <source> · AI privilege</source>
        <translation> · KI-Berechtigung</translation>
    </message>
    <message>
        <source> · no AI privilege</source>
        <translation> · keine KI-Berechtigung</translation>
    </message>
    <message>
        <source>Lumo demo editor</source>
        <translation>Lumo-Demo-Editor</translation>
    </message>
    <message>
        <source> — Lumo demo editor</source>
        <translation> — Lumo-Demo-Editor</translation>
    </message>
    <message>
        <source>Opened %1: %2 page(s), %3 text blocks. Double-click a block to edit it.</source>
        <translation>%1 geöffnet: %2 Seite(n), %3 Textblöcke. Doppelklicken Sie auf einen Block, um ihn zu bearbeiten.</translation>
    </message>
    <message>
        <source>Block %1 unchanged</source>
        <translation>Block %1 unverändert</translation>
    </message>
    <message>
        <source>The edit could not be applied: </source>
        <translation>Die Bearbeitung konnte nicht übernommen werden: </translation>
    </message>
    <message>
        <source>AI Fix: the last edit fits, nothing to fix</source>
        <translation>KI-Korrektur: Die letzte Bearbeitung passt, nichts zu korrigieren</translation>
    </message>
    <message>
        <source>. AI Fix is not available: the add-on is not loaded</source>
        <translation>. KI-Korrektur nicht verfügbar: Das Add-on ist nicht geladen</translation>
    </message>
    <message>
        <source>. AI Fix is not offered: no signed-in user with the AI privilege</source>
        <translation>. KI-Korrektur wird nicht angeboten: kein angemeldeter Benutzer mit KI-Berechtigung</translation>
    </message>
    <message>
        <source>. AI Fix is offered above the block (Edit &gt; AI Fix, Ctrl+Shift+F, runs it)</source>
        <translation>. KI-Korrektur wird über dem Block angeboten (Bearbeiten &gt; KI-Korrektur, Strg+Umschalt+F, führt sie aus)</translation>
    </message>
    <message>
        <source>Nothing to fix: the last change is not an edit</source>
        <translation>Nichts zu korrigieren: Die letzte Änderung ist keine Bearbeitung</translation>
    </message>
    <message>
        <source>Cannot make a file for the page before the edit: </source>
        <translation>Keine Datei für die Seite vor der Bearbeitung möglich: </translation>
    </message>
    <message>
        <source>Cannot export the page before the edit: </source>
        <translation>Die Seite vor der Bearbeitung lässt sich nicht exportieren: </translation>
    </message>
    <message>
        <source>Asking the AI service to fit block %1 into %2 x %3 pt...</source>
        <translation>Der KI-Dienst soll Block %1 in %2 x %3 pt einpassen...</translation>
    </message>
    <message>
        <source>AI result refused: </source>
        <translation>KI-Ergebnis abgelehnt: </translation>
    </message>
    <message>
        <source>AI result accepted: </source>
        <translation>KI-Ergebnis übernommen: </translation>
    </message>
    <message>
        <source>The AI fix ended without a result for the page; the document is unchanged</source>
        <translation>Die KI-Korrektur endete ohne Ergebnis für die Seite; das Dokument ist unverändert</translation>
    </message>
    <message>
        <source>Undo of the AI fix not possible: </source>
        <translation>Rückgängigmachen der KI-Korrektur nicht möglich: </translation>
    </message>
    <message>
        <source>AI fix undone: the page is back as it was after the edit</source>
        <translation>KI-Korrektur rückgängig gemacht: Die Seite ist wieder wie nach der Bearbeitung</translation>
    </message>
    <message>
        <source>Nothing to undo</source>
        <translation>Nichts rückgängig zu machen</translation>
    </message>
    <message>
        <source>Undone: </source>
        <translation>Rückgängig gemacht: </translation>
    </message>
    <message>
        <source>Close document</source>
        <translation>Dokument schließen</translation>
    </message>
    <message>
        <source>%1 has changes that are not saved. Close it anyway?</source>
        <translation>%1 hat nicht gespeicherte Änderungen. Trotzdem schließen?</translation>
    </message>
    <message>
        <source>Open PDF</source>
        <translation>PDF öffnen</translation>
    </message>
    <message>
        <source>PDF files (*.pdf)</source>
        <translation>PDF-Dateien (*.pdf)</translation>
    </message>
    <message>
        <source>Save PDF</source>
        <translation>PDF speichern</translation>
    </message>
    <message>
        <source>Saved </source>
        <translation>Gespeichert: </translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Some documents have changes that are not saved. Quit anyway?</source>
        <translation>Einige Dokumente haben nicht gespeicherte Änderungen. Trotzdem beenden?</translation>
    </message>
    <message>
        <source>Fix &amp;All on This Page</source>
        <translation>&amp;Alles auf dieser Seite korrigieren</translation>
    </message>
    <message>
        <source>Run the AI fix for every edited block of the page in view that overlaps or runs past the page body, one after another</source>
        <translation>Die KI-Korrektur für jeden bearbeiteten Block der angezeigten Seite ausführen, der einen anderen überlappt oder über den Satzspiegel hinausläuft, einen nach dem anderen</translation>
    </message>
    <message>
        <source>Fix all: an AI fix is running; wait for it to end</source>
        <translation>Alles korrigieren: Eine KI-Korrektur läuft; warten Sie, bis sie endet</translation>
    </message>
    <message>
        <source>Fix all is not available: the add-on is not loaded</source>
        <translation>Alles korrigieren ist nicht verfügbar: Das Add-on ist nicht geladen</translation>
    </message>
    <message>
        <source>Fix all is not offered: no signed-in user with the AI privilege</source>
        <translation>Alles korrigieren wird nicht angeboten: kein angemeldeter Benutzer mit KI-Berechtigung</translation>
    </message>
    <message>
        <source>the AI fix did not start</source>
        <translation>die KI-Korrektur hat nicht begonnen</translation>
    </message>
    <message>
        <source>its fix was undone</source>
        <translation>seine Korrektur wurde rückgängig gemacht</translation>
    </message>
    <message>
        <source>the AI result was refused: %1</source>
        <translation>das KI-Ergebnis wurde abgelehnt: %1</translation>
    </message>
    <message>
        <source>the fix ended without a result</source>
        <translation>die Korrektur endete ohne Ergebnis</translation>
    </message>
    <message>
        <source>stopped before its result came</source>
        <translation>angehalten, bevor sein Ergebnis kam</translation>
    </message>
</context>
<context>
    <name>PageFixRun</name>
    <message>
        <source>it fits as it is</source>
        <translation>er passt so, wie er ist</translation>
    </message>
    <message>
        <source>AI fix of all blocks on page %1</source>
        <translation>KI-Korrektur aller Blöcke auf Seite %1</translation>
    </message>
    <message>
        <source>even set smaller its text needs %1 pt of height and the block can grow to %2 pt only; shorten it by about %3 words or make room below it</source>
        <translation>selbst kleiner gesetzt braucht sein Text %1 pt Höhe, und der Block kann nur auf %2 pt wachsen; kürzen Sie ihn um etwa %3 Wörter oder schaffen Sie Platz darunter</translation>
    </message>
    <message>
        <source>the fix ended without a result</source>
        <translation>die Korrektur endete ohne Ergebnis</translation>
    </message>
    <message>
        <source>Fix all on page %1 stopped before any block was fixed.</source>
        <translation>Alles korrigieren auf Seite %1 wurde angehalten, bevor ein Block korrigiert war.</translation>
    </message>
    <message>
        <source>Fix all on page %1: no edited block overflows or overlaps.</source>
        <translation>Alles korrigieren auf Seite %1: Kein bearbeiteter Block läuft über oder überlappt.</translation>
    </message>
    <message>
        <source>Fix all on page %1: no block fixed.</source>
        <translation>Alles korrigieren auf Seite %1: kein Block korrigiert.</translation>
    </message>
    <message>
        <source>Fix all on page %1: block %2 fixed.</source>
        <translation>Alles korrigieren auf Seite %1: Block %2 korrigiert.</translation>
    </message>
    <message>
        <source>Fix all on page %1: %2 blocks fixed (%3).</source>
        <translation>Alles korrigieren auf Seite %1: %2 Blöcke korrigiert (%3).</translation>
    </message>
    <message>
        <source>Block %1 is as it was: %2.</source>
        <translation>Block %1 ist unverändert: %2.</translation>
    </message>
    <message>
        <source>Stopped by the user; the blocks not reached are as they were.</source>
        <translation>Vom Benutzer angehalten; die nicht erreichten Blöcke sind unverändert.</translation>
    </message>
    <message>
        <source>One undo (Ctrl+Z) takes back the whole page.</source>
        <translation>Ein Rückgängig (Strg+Z) nimmt die ganze Seite zurück.</translation>
    </message>
    <message>
        <source>Block %1: %2.</source>
        <translation>Block %1: %2.</translation>
    </message>
</context>
<context>
    <name>lumodemo::PdfDocument</name>
    <message>
        <source>cannot read %1: %2</source>
        <translation>%1 kann nicht gelesen werden: %2</translation>
    </message>
    <message>
        <source>%1 is not a PDF that can be shown</source>
        <translation>%1 ist kein PDF, das angezeigt werden kann</translation>
    </message>
    <message>
        <source>opened</source>
        <translation>geöffnet</translation>
    </message>
    <message>
        <source>page %1 has no block %2</source>
        <translation>Seite %1 hat keinen Block %2</translation>
    </message>
    <message>
        <source>edit of block %1 on page %2</source>
        <translation>Bearbeitung von Block %1 auf Seite %2</translation>
    </message>
    <message>
        <source>page %1 does not exist</source>
        <translation>Seite %1 gibt es nicht</translation>
    </message>
    <message>
        <source>no pages to export</source>
        <translation>keine Seiten zum Exportieren</translation>
    </message>
    <message>
        <source>the last change is not an edit</source>
        <translation>die letzte Änderung ist keine Bearbeitung</translation>
    </message>
    <message>
        <source>no edit awaits a fix</source>
        <translation>keine Bearbeitung wartet auf eine Korrektur</translation>
    </message>
    <message>
        <source>no pages to replace</source>
        <translation>keine Seiten zum Ersetzen</translation>
    </message>
    <message>
        <source>a page is listed twice</source>
        <translation>eine Seite ist doppelt aufgeführt</translation>
    </message>
    <message>
        <source>page %1 has no edit awaiting a fix</source>
        <translation>Seite %1 hat keine Bearbeitung, die auf eine Korrektur wartet</translation>
    </message>
    <message>
        <source>cannot read the returned file: %1</source>
        <translation>die zurückgegebene Datei kann nicht gelesen werden: %1</translation>
    </message>
    <message>
        <source>the returned file is not a PDF: %1</source>
        <translation>die zurückgegebene Datei ist kein PDF: %1</translation>
    </message>
    <message>
        <source>the returned file has %1 pages, %2 are needed</source>
        <translation>die zurückgegebene Datei hat %1 Seiten, %2 werden gebraucht</translation>
    </message>
    <message>
        <source>the returned page is %1 x %2 pt, the page is %3 x %4 pt</source>
        <translation>die zurückgegebene Seite misst %1 x %2 pt, die Seite %3 x %4 pt</translation>
    </message>
    <message>
        <source>AI fix of page %1</source>
        <translation>KI-Korrektur von Seite %1</translation>
    </message>
    <message>
        <source>block %1 was not edited since it was last fixed</source>
        <translation>Block %1 wurde seit seiner letzten Korrektur nicht bearbeitet</translation>
    </message>
    <message>
        <source>cannot put back the text of block %1 before the edit: %2</source>
        <translation>der Text von Block %1 vor der Bearbeitung kann nicht wiederhergestellt werden: %2</translation>
    </message>
    <message>
        <source>block %1 before the edit cannot be told apart from its neighbours</source>
        <translation>Block %1 vor der Bearbeitung ist von seinen Nachbarn nicht zu unterscheiden</translation>
    </message>
    <message>
        <source>the AI fix is no longer the last change; undo with Ctrl+Z</source>
        <translation>die KI-Korrektur ist nicht mehr die letzte Änderung; mit Strg+Z rückgängig machen</translation>
    </message>
    <message>
        <source>cannot write %1: %2</source>
        <translation>%1 kann nicht geschrieben werden: %2</translation>
    </message>
</context>
</TS>
