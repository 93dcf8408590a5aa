// JSON text: the compact writer every written record, reply and line uses (json_writer.h),
// the pull reader every JSON input goes through (json_reader.h) and the generic value it
// can build (json_value.h).
#pragma once

#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
