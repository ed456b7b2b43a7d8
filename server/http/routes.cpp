// routes.cpp - the HTTP API's route table: for each endpoint (its target's
// shape is in http_request.h), who builds the answer and with which builder
// (answers.cpp). A new endpoint is a row here and its builder.
#include "http/http_internal.h"

#include <iterator>

namespace zorv {

namespace {

using Impl = HttpApi::Impl;

const RouteRow kRoutes[] = {
    {Endpoint::file, Pool::loop, &Impl::file_answer},
    {Endpoint::stats, Pool::loop, &Impl::stats_answer},
    {Endpoint::not_found, Pool::loop, &Impl::not_found_answer},
    {Endpoint::events, Pool::stream, nullptr},
    {Endpoint::objects, Pool::answers, &Impl::objects_answer},
    {Endpoint::runs, Pool::answers, &Impl::runs_answer},
    {Endpoint::probe, Pool::answers, &Impl::probe_answer},
    {Endpoint::frames, Pool::answers, &Impl::frames_answer},
    {Endpoint::frame, Pool::answers, &Impl::frame_answer},
    {Endpoint::values, Pool::answers, &Impl::values_answer},
    {Endpoint::picture, Pool::renders, &Impl::picture_answer},
    {Endpoint::npy, Pool::answers, &Impl::npy_answer},
    {Endpoint::netcdf, Pool::answers, &Impl::netcdf_answer},
};

} // namespace

const RouteRow &route_row(Endpoint e) {
  for (const RouteRow &row : kRoutes)
    if (row.endpoint == e) return row;
  // An endpoint without a row names nothing.
  return route_row(Endpoint::not_found);
}

} // namespace zorv
