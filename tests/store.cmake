# The conversation store on real SQLite files (also run under ThreadSanitizer).
velmora_test(NAME test_store SOURCES test_store.cpp)
# The file name an exported conversation is offered under.
velmora_test(NAME test_store_export SOURCES test_store_export.cpp)
