// The three transports behind one set of calls: the framing sees only these,
// each transport's own file does the work.
#include "link/link.hpp"

// Each receiver is paired with the payload store of its own index and the server table is cleared
// before link_open can start anything on them.
std::unique_ptr<LinkState> make_link_state() {
  auto link = std::make_unique<LinkState>();
  for (std::uint32_t i = 0; i < RECEIVER_COUNT; ++i) {
    init_frame_receiver(link->Receivers[i], link->PayloadStores[i].data(), PAYLOAD_STORE_SIZE);
  }
  clear_link_server(link->Server);
  return link;
}

LinkOpen link_open(LinkState& link, const LinkConfig& config) {
  link.SlaveAddress = config.SlaveAddress;
  if (config.ComPort != 0) {
    link.Kind = LINK_SERIAL;
    char name[64];
    const char* device = config.ComDevice;
    if (device == nullptr) {
      if (serial_device_name(config.ComPort, name, sizeof name) != 0) return LinkOpen::NoSerialLine;
      device = name;
    }
    return serial_link_open(link.Serial, device, config.BaudRate, config.Parity, config.StopBits)
               ? LinkOpen::Ok : LinkOpen::NoSerialLine;
  }
  link.Kind = LINK_TCP;
  link.Server.MainReads = config.ReadsOnMainThread;
  return link_server_start(link.Server, config.BindAddress, config.IpPort) == ServerStart::Ok
             ? LinkOpen::Ok : LinkOpen::NoTcpServer;
}

void link_close(LinkState& link) {
  if (link.Kind == LINK_TCP) link_server_stop(link.Server);
  if (link.Kind == LINK_SERIAL) serial_link_close(link.Serial);
}

// Any Kind other than serial or TCP falls to the memory transport, here as in transport_consume
// and transport_send, so the bytes consumed come from the transport that was peeked.
std::size_t transport_peek(LinkState& link, const std::uint8_t*& data) {
  switch (link.Kind) {
    case LINK_SERIAL: return serial_peek(link, data);
    case LINK_TCP: return tcp_peek(link, data);
    default: return memory_peek(link, data);
  }
}

void transport_consume(LinkState& link, std::size_t count) {
  switch (link.Kind) {
    case LINK_SERIAL: serial_consume(link, count); break;
    case LINK_TCP: tcp_consume(link, count); break;
    default: memory_consume(link, count); break;
  }
}

// Only a connection's queue can be too full: the serial line drops a reply
// that does not fit, and the memory transport takes everything.
bool transport_room_for_reply(LinkState& link) {
  return link.Kind != LINK_TCP || tcp_room_for_reply(link);
}

bool transport_send(LinkState& link, const std::uint8_t* frame, std::size_t size) {
  switch (link.Kind) {
    case LINK_SERIAL: return serial_send(link, frame, size);
    case LINK_TCP: return tcp_send(link, frame, size);
    default: return memory_send(link, frame, size);
  }
}

void transport_end_of_poll(LinkState& link, bool work_left) {
  if (link.Kind == LINK_TCP) tcp_end_of_poll(link, work_left);
  if (link.Kind == LINK_SERIAL) serial_end_of_poll(link, work_left);
}

WaitPart link_add_waits(LinkState& link, WaitSet& w) {
  WaitPart part = wait_part_begin(w);
  if (link.Kind == LINK_SERIAL) wait_set_add(w, link.Serial.MainWake.Read, WaitFor::Read);
  if (link.Kind == LINK_TCP) {
    wait_set_add(w, link.Server.MainWake.Read, WaitFor::Read);
    if (link.Server.MainReads) add_connection_waits(link.Server, w);
  }
  wait_part_end(w, part);
  return part;
}

void link_clear_wake(LinkState& link) {
  if (link.Kind == LINK_TCP && link.Server.MainReads) receive_on_main_thread(link.Server);
  if (link.Kind == LINK_TCP && link.Server.MainWake.Read >= 0) drain_wake(link.Server.MainWake);
  if (link.Kind == LINK_SERIAL && link.Serial.MainWake.Read >= 0) drain_wake(link.Serial.MainWake);
}
