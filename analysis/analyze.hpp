// The analysis of a run directory as one header: the report, its renderings and the command.
#pragma once

#include "analysis/cli.hpp"
#include "analysis/render.hpp"
#include "analysis/report.hpp"
