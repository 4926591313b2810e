/*
 * Passes the command line to Run, whose result becomes the exit status.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) {
    return qznn::app::Run(argc, argv);
}
