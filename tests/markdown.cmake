# Markdown replies: the renderer without a display, then the reply bubbles with real widgets
# (tags, code blocks, tables, links, copying) under Xvfb.
if(VELMORA_GUI)
  velmora_test(NAME test_markdown SOURCES test_markdown.cpp LIBS velmora_markdown)
endif()
velmora_test(NAME test_ui_markdown SOURCES test_ui_markdown.cpp GUI LIBS PkgConfig::GTKSOURCEVIEW)
