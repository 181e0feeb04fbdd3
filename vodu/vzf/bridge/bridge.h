/* File: vodu/vzf/bridge/bridge.h
 *
 * The flat C interface between the service and its native module: the result records, the entry
 * points the native module exports and the callbacks the service exports. Nothing else crosses.
 *
 * Strings: every string passed in is allocated and freed by the caller (the native side copies
 * what it keeps before returning). Every string returned (an `err` field or a bare text result)
 * is allocated by the native side with malloc and freed by the caller with free.
 *
 * Objects: a create entry returns a pointer holding one reference to a native object; other
 * entries borrow it for the call; the matching close or finalize entry gives it back, after
 * which the pointer is dead.
 *
 * Blocking: the machine entries (creation, start, stop, stop request, pause, resume, socket
 * connection) run their work asynchronously on the native side and block the caller until it
 * has finished. Every other entry works synchronously on the calling thread.
 *
 * Callbacks arrive on native threads; the service must return from them quickly.
 *
 * This header and the service's callbacks (callbacks.h) form one library below both halves: the
 * native module calls the callbacks and the service's wrappers call the entries, so neither
 * half's library needs the other to provide the symbols it uses.
 */
#ifndef TAMS_VODU_VZF_BRIDGE_BRIDGE_H_
#define TAMS_VODU_VZF_BRIDGE_BRIDGE_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* err == NULL is success; otherwise the error text (free it). */
typedef struct GResultErr {
  char* err;
} GResultErr;

/* value is meaningful only when err == NULL. */
typedef struct GResultIntErr {
  int64_t value;
  char* err;
} GResultIntErr;

/* ptr is a new native object when err == NULL. */
typedef struct GResultCreate {
  void* ptr;
  char* err;
  bool rosetta_canceled;
} GResultCreate;

/* Virtual machine. configJsonStr is the JSON text of a VzSpec. */
GResultCreate govzf_run_NewMachine(uintptr_t handle, const char* configJsonStr);
GResultErr govzf_run_Machine_Start(void* ptr);
GResultErr govzf_run_Machine_Stop(void* ptr);
GResultErr govzf_run_Machine_RequestStop(void* ptr);
GResultErr govzf_run_Machine_Pause(void* ptr);
GResultErr govzf_run_Machine_Resume(void* ptr);
/* value: a new descriptor of the connection, owned by the caller. */
GResultIntErr govzf_run_Machine_ConnectVsock(void* ptr, uint32_t port);
void govzf_run_Machine_finalize(void* ptr);

/* UI events and user settings. */
void swext_ipc_notify_uievent(const char* eventJsonStr);
/* E-or-JSON: "E" + message, or the JSON of the user settings. */
char* swext_defaults_get_user_settings(void);
GResultErr swext_gui_run_as_admin(const char* script, const char* prompt);

/* Proxy settings: JSON only. */
char* swext_proxy_get_settings(bool needAuth);
GResultErr swext_proxy_monitor_changes(void);

/* Extra certificate authorities: E-or-JSON (an array of PEM texts). */
char* swext_security_get_extra_ca_certs(void);

/* File-system event streams. Batches arrive through swext_fsevents_cb_krpc_events.
 * monitor_dirs: empty-or-message; starts the whole-disk stream (kept for the process's life).
 * VmNotifier_new: the watched-path notifier (not started), NULL on failure. */
char* swext_fsevents_monitor_dirs(void);
void* swext_fsevents_VmNotifier_new(void);
GResultErr swext_fsevents_VmNotifier_updatePaths(void* ptr, const char** paths, int32_t count);
GResultErr swext_fsevents_VmNotifier_start(void* ptr);
void swext_fsevents_VmNotifier_stop(void* ptr);
void swext_fsevents_VmNotifier_finalize(void* ptr);

/* Privileged helper. The symlink and uninstall entries block until the work has ended, which
 * includes the administrator prompt when the helper must be installed. */
void swext_privhelper_set_install_reason(const char* reason);
GResultErr swext_privhelper_symlink(const char* src, const char* dest);
GResultErr swext_privhelper_uninstall(void);
/* The guest's NFS share on the caller's folder, through a helper that is installed and answers
 * (never an installation or a prompt). Without one the error begins with "connectionInvalid". */
GResultErr swext_privhelper_mount_nfs(uint16_t port, const char* dir, bool hide);
GResultErr swext_privhelper_unmount_nfs(const char* dir);

/* Host bridges (host-mode interfaces). configJsonStr is the JSON text of a
 * BridgeNetworkConfig; swext_brnet_close stops the bridge and gives the reference back. */
GResultCreate swext_brnet_create(const char* configJsonStr);
void swext_brnet_close(void* ptr);

/* VLAN router. swext_vlanrouter_new takes the JSON text of a VlanRouterConfig and returns null
 * on failure; addBridge's value is the slot index. renewBridge's third argument is unused (0). */
void* swext_vlanrouter_new(const char* configJsonStr);
GResultIntErr swext_vlanrouter_addBridge(void* ptr, const char* configJsonStr);
GResultErr swext_vlanrouter_removeBridge(void* ptr, uint32_t index);
GResultErr swext_vlanrouter_renewBridge(void* ptr, uint32_t index, int64_t unused);
void swext_vlanrouter_clearBridges(void* ptr);
void swext_vlanrouter_close(void* ptr);

/* Callbacks the service exports. */
void govzf_event_Machine_onStateChange(uintptr_t handle, int32_t state);
void govzf_event_Machine_deinit(uintptr_t handle);
void swext_proxy_cb_changed(void);
void swext_net_cb_path_changed(void);
void swext_fsevents_cb_krpc_events(const uint8_t* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* TAMS_VODU_VZF_BRIDGE_BRIDGE_H_ */
