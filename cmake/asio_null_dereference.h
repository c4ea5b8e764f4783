// Force-included into every g++ build of ours (see CMakeLists.txt).
//
// With -Wnull-dereference, g++ 12 flags library code although it lives in
// system headers: Asio's io_context executor comparison (any_executor only
// compares two executors of the same, non-empty kind) and libstdc++'s string
// move inside CLI11's split. Neither can happen. Reading Asio first, with that
// one warning off, keeps it off for Asio and the standard headers it brings
// in; lines of our own sources are still checked.
#pragma once
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#pragma GCC diagnostic pop
