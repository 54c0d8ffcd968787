// velatra-remote: the bridge between the engine and the storage services that rclone reaches.
#include "sidecar/app.h"

int main(int argc, char** argv) { return vel::sidecar::Main(argc, argv); }
