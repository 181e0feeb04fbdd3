// Tamsider Helper (UI): posts one desktop notification for the service.
#include "notifier/notifier.h"

int main(int argc, char** argv) { return notifier::RunNotifier(argc, argv); }
