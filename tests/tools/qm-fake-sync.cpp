// qm-fake-sync: the tests' fake sync server (and the maker's sync service and
// relay, and the own server's notification, decision and VK pairing paths) as
// a program of its own, for the page tests. It takes a free port, prints
// "fake sync: http://127.0.0.1:PORT" and serves until it is killed; POSTs to
// the paths under "/_fake/" script its faults and answers and read what it
// recorded (support/fake_sync_server.h, support/fake_relay.h).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "support/fake_sync_server.h"

int main(int argc, char** argv) {
    if (argc != 1) {
        std::fputs("usage: qm-fake-sync\n", stderr);
        return 2;
    }
    (void)argv;
    qm::test_support::FakeSyncServer fake(/*control=*/true);
    std::printf("fake sync: %s\n", fake.url().c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
