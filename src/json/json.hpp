// The program's JSON layer: typed records (codec.hpp), the reader and the
// writer, RFC 3339 times, and arbitrary values as boost::json::value.
#pragma once

#include "json/codec.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
