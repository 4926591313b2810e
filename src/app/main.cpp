#include "lib/log.hpp"

int main() {
    QLOG_INFO("qznn: start-up not built yet");
    return 0;
}
