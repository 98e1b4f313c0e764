# Console, log, file helpers and the settings file.
velmora_test(NAME test_util SOURCES test_util.cpp)
velmora_test(NAME test_settings SOURCES test_settings.cpp)
