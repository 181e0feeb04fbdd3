#include "pkg/tcpip/stack/iptables.h"
