# Agent engine: definition loader, memory cells, request pipeline and rules.
velmora_test(NAME test_agents_load SOURCES test_agents_load.cpp)
velmora_test(NAME test_agent_memory SOURCES test_agent_memory.cpp)
velmora_test(NAME test_agent_rules SOURCES test_agent_rules.cpp)
# Through the real completion service and a scripted service on 127.0.0.1.
velmora_test(NAME test_agent_pipeline SOURCES test_agent_pipeline.cpp LIBS velmora_fake_service TIMEOUT 300)
