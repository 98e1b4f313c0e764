# The listing page, the chat views and the suggestion labels, with real widgets under Xvfb.
velmora_test(NAME test_ui_chat_views SOURCES test_ui_chat_views.cpp GUI)
velmora_test(NAME test_ui_listing SOURCES test_ui_listing.cpp GUI)
# The default agents: loader, pages, rules and pictures; the assistant's chain through the
# completion service and a scripted service on 127.0.0.1.
velmora_test(NAME test_default_agents SOURCES test_default_agents.cpp LIBS velmora_fake_service TIMEOUT 120)
# Light and dark: the palettes' contrast, the code blocks' style schemes, live switches.
velmora_test(NAME test_appearance SOURCES test_appearance.cpp GUI LIBS PkgConfig::GTKSOURCEVIEW)
