// Velmora: a desktop assistant that hosts AI agents.
#include "app/startup.h"

int main() {
    return app::Run();
}
