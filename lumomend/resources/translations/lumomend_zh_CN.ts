<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>KAiReflowTipBar</name>
    <message>
        <source>Text block exceeds body area, AI Reflow recommended</source>
        <translation>文本块超出版心区域，建议使用 AI 重排</translation>
    </message>
    <message>
        <source>Text overlap detected. Use AI Fix?</source>
        <translation>检测到文本重叠，是否使用 AI 修复？</translation>
    </message>
    <message>
        <source>Fix Now</source>
        <translation>立即修复</translation>
    </message>
    <message>
        <source>Text overlap detected. Click %1AI Organize%2</source>
        <translation>检测到文本重叠，点击%1AI 整理%2</translation>
    </message>
</context>
<context>
    <name>KAiReflowStatusBar</name>
    <message>
        <source>AI Generating...</source>
        <translation>AI 生成中...</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <source>AI Organizing and Formatting</source>
        <translation>AI 正在整理排版</translation>
    </message>
    <message>
        <source>stop(Esc)</source>
        <translation>停止(Esc)</translation>
    </message>
</context>
<context>
    <name>lumoai::KAiReflowUiController</name>
    <message>
        <source>AI Reflow failed, please retry</source>
        <translation>AI 重排失败，请重试</translation>
    </message>
    <message>
        <source>Generation stopped</source>
        <translation>已停止生成</translation>
    </message>
    <message>
        <source>Fixed</source>
        <translation>已修复</translation>
    </message>
    <message>
        <source>Undo</source>
        <translation>撤销</translation>
    </message>
    <message>
        <source>Layout is optimal.</source>
        <translation>排版已是最佳。</translation>
    </message>
    <message>
        <source>Fixing...</source>
        <translation>正在修复...</translation>
    </message>
</context>
<context>
    <name>lumoai::KAiReflowWorker</name>
    <message>
        <source>Generation stopped</source>
        <translation>已停止生成</translation>
    </message>
</context>
</TS>
