// Asio's compiled part, built once for the whole tree: every other file sees
// BOOST_ASIO_SEPARATE_COMPILATION and only declares what is defined here.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
