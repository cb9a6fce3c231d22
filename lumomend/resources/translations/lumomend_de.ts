<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
<context>
    <name>KAiReflowTipBar</name>
    <message>
        <source>Text block exceeds body area, AI Reflow recommended</source>
        <translation>Textblock ragt über den Satzspiegel hinaus, KI-Neuumbruch empfohlen</translation>
    </message>
    <message>
        <source>Text overlap detected. Use AI Fix?</source>
        <translation>Überlappender Text erkannt. KI-Korrektur verwenden?</translation>
    </message>
    <message>
        <source>Fix Now</source>
        <translation>Jetzt korrigieren</translation>
    </message>
    <message>
        <source>Text overlap detected. Click %1AI Organize%2</source>
        <translation>Überlappender Text erkannt. Klicken Sie auf %1KI-Ordnen%2</translation>
    </message>
</context>
<context>
    <name>KAiReflowStatusBar</name>
    <message>
        <source>AI Generating...</source>
        <translation>KI arbeitet...</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>Stopp</translation>
    </message>
    <message>
        <source>AI Organizing and Formatting</source>
        <translation>KI ordnet und formatiert</translation>
    </message>
    <message>
        <source>stop(Esc)</source>
        <translation>Stopp (Esc)</translation>
    </message>
</context>
<context>
    <name>lumoai::KAiReflowUiController</name>
    <message>
        <source>AI Reflow failed, please retry</source>
        <translation>KI-Neuumbruch fehlgeschlagen, bitte erneut versuchen</translation>
    </message>
    <message>
        <source>Generation stopped</source>
        <translation>Generierung angehalten</translation>
    </message>
    <message>
        <source>Fixed</source>
        <translation>Korrigiert</translation>
    </message>
    <message>
        <source>Undo</source>
        <translation>Rückgängig</translation>
    </message>
    <message>
        <source>Layout is optimal.</source>
        <translation>Das Layout ist bereits optimal.</translation>
    </message>
    <message>
        <source>Fixing...</source>
        <translation>Wird korrigiert...</translation>
    </message>
</context>
<context>
    <name>lumoai::KAiReflowWorker</name>
    <message>
        <source>Generation stopped</source>
        <translation>Generierung angehalten</translation>
    </message>
</context>
</TS>
