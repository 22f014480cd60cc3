// The hand-over of an upgraded HTTP connection to the live protocol. Asio inside: include
// only from .cpp files.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace kiv::gui {

// Serves one dashboard socket until it ends; `early` holds bytes the HTTP reader had already
// taken past the handshake. Owns and closes the socket.
void handleGuiConn(boost::asio::ip::tcp::socket sock, std::string early, std::string token);

} // namespace kiv::gui
