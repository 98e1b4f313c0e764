# Agent engine: definition loader, memory cells, request pipeline and rules.
velmora_test(NAME test_agents_load SOURCES test_agents_load.cpp)
