# The conversation store on real SQLite files (also run under ThreadSanitizer).
velmora_test(NAME test_store SOURCES test_store.cpp)
