// A small libssh client for the host SSH server's tests: runs one command on the server and
// sends `signal` requests (OpenSSH's ssh sends none).
//
//   signal_client HOST PORT KEYFILE COMMAND [WAIT_FOR SIGNAL]...
//
// Prints the command's output as it comes; for each pair, waits until the output so far holds
// WAIT_FOR, then sends SIGNAL (a name without SIG). At the end prints "exit=N" with the exit
// status as the unsigned 32-bit number it was on the wire.
#include <libssh/libssh.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 5) % 2 != 0) {
    std::fprintf(stderr, "usage: %s HOST PORT KEYFILE COMMAND [WAIT_FOR SIGNAL]...\n", argv[0]);
    return 2;
  }
  ssh_session s = ssh_new();
  int port = std::atoi(argv[2]);
  int strict = 0;
  bool no = false;
  ssh_options_set(s, SSH_OPTIONS_HOST, argv[1]);
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, "tester");
  ssh_options_set(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  if (ssh_connect(s) != SSH_OK) {
    std::fprintf(stderr, "connect: %s\n", ssh_get_error(s));
    return 1;
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(argv[3], nullptr, nullptr, nullptr, &key) != SSH_OK ||
      ssh_userauth_publickey(s, nullptr, key) != SSH_AUTH_SUCCESS) {
    std::fprintf(stderr, "auth: %s\n", ssh_get_error(s));
    return 1;
  }
  ssh_channel ch = ssh_channel_new(s);
  if (ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_exec(ch, argv[4]) != SSH_OK) {
    std::fprintf(stderr, "exec: %s\n", ssh_get_error(s));
    return 1;
  }
  std::string out;
  int next = 5;
  char buf[4096];
  while (!ssh_channel_is_eof(ch)) {
    int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 200);
    if (n == SSH_ERROR) break;
    if (n > 0) {
      std::fwrite(buf, 1, size_t(n), stdout);
      std::fflush(stdout);
      out.append(buf, size_t(n));
    }
    while (next + 1 < argc && out.find(argv[next]) != std::string::npos) {
      ssh_channel_request_send_signal(ch, argv[next + 1]);
      out.clear();
      next += 2;
    }
  }
  for (int i = 0; i < 50 && ssh_channel_get_exit_status(ch) == -1 && !ssh_channel_is_closed(ch);
       ++i) {
    ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 100);
  }
  std::printf("exit=%u\n", static_cast<unsigned>(ssh_channel_get_exit_status(ch)));
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
  return 0;
}
