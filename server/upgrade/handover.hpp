// Handing the process on, and taking it over: the two ends of an upgrade in place.
//
// The process before, once its loops have stopped (upgrade_sequence.hpp): collect_handover()
// gathers its listeners, its translator connection, every subscriber and the events any of them
// still needs (and the history), and exec_in_place() re-executes the binary with all of it.
// The process after reads it back (read_handover in handover_state.hpp) and resume_handover()
// puts the events into its hub and the subscribers into its shards, each where it was.
#pragma once

#include "server/delivery/fanout_shard.hpp"
#include "server/http/http_server.hpp"
#include "server/link/ipc_client.hpp"
#include "server/listener/ws_server.hpp"
#include "server/upgrade/handover_state.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwheel {

// Everything a stopped process hands on. `history` is how many of the newest events are kept
// for cursors; the shards must have been quiesced.
HandoverState collect_handover(std::int64_t stopped_ns, std::vector<http::ListenerPlace> listeners,
                               std::string translator_path, LinkHandover& link,
                               const std::vector<std::shared_ptr<FanoutShard>>& shards, const EventSender& hub,
                               std::uint64_t history);

// Re-executes `executable` with `argv` in this process, handing `state` over: its descriptors
// stay open and every other one closes. Returns only when that could not be done, with why.
std::string exec_in_place(const HandoverState& state, const std::string& executable, char** argv);

// Takes over the events and subscribers of `state`: the events into `hub` (whose readers, the
// shards of `server`, exist), the subscribers into those shards. Returns how many it kept.
std::size_t resume_handover(HandoverState& state, const EventSender& hub, WsServerState& server);

}  // namespace tarnwheel
