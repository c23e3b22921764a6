// The metrics sender in its silent form.
#include "statSender.h"

StatSender stat_sender;

bool StatSender::init(const char *)
{
  return false;
}

void StatSender::shutdown() {}

void StatSender::counter(const char *, int) {}

void StatSender::counter(const char *, int, const char *, const char *) {}

void StatSender::time(const char *, int) {}
