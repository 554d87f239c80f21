// Process entry of tarnwick-agent.
#include <cstdio>

int main() {
    std::printf("tarnwick-agent %s\n", TARNWICK_VERSION);
    return 0;
}
