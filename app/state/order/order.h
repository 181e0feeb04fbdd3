// File: app/state/order/order.h
//
// The order in which the view model publishes its lists, fixed once when a UI event delivers a
// list: machines that run first, each group by name; every Docker container's published ports
// cleaned of loopback and wildcard twins and ordered by host port, its mounts by source and
// destination; volumes by name; images by the text they are listed under.
//
//   std::vector<ContainerRecord> m = app::order::orderMachines(std::move(event_machines));
//
// Texts are compared by Unicode code point after normalisation form C, case-sensitive, without
// locale rules (so "Zeta" sorts before "alpha"); every sort is stable, each element's key is
// computed once, and the elements are moved in place (a list already in order is not touched).
//
// Port twins: the engine lists a port published on every interface once for "0.0.0.0" and once
// for "::" (and a loopback one for "127.0.0.1" and "::1"); the IPv4 entry is dropped only when
// its IPv6 twin is itself published on the same port with the same protocol, so a binding that
// only looks alike (another protocol, or an IPv6 entry that is merely exposed) is never hidden.
//
// Thread safety: pure functions.
#ifndef TAMS_APP_STATE_ORDER_ORDER_H_
#define TAMS_APP_STATE_ORDER_ORDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "app/state/docker/records.h"
#include "app/state/machines/machines.h"

namespace app::order {

std::vector<machines::ContainerRecord> orderMachines(std::vector<machines::ContainerRecord> list);
docker::DKContainer normalizeContainer(docker::DKContainer c);
// The same for every container of a list, in place (the records are not moved).
void normalizeContainers(std::vector<docker::DKContainer>& list);
std::vector<docker::DKVolume> orderVolumes(std::vector<docker::DKVolume> list);
std::vector<docker::DKImage> orderImages(std::vector<docker::DKImage> list);

// The public port, else the private one.
uint16_t hostPort(const docker::DKPort& p);
// The text an image is listed under (its first tag, or its short id when untagged, without the
// default registry's prefixes).
std::string userTag(const docker::DKImage& image);

}  // namespace app::order

#endif  // TAMS_APP_STATE_ORDER_ORDER_H_
