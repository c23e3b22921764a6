// The launcher's metrics sender; silent in this form: init reports that it is not initialised and nothing is sent.
#pragma once

class StatSender
{
public:
  // Whether the sender is initialised; false in this form, which sends nothing.
  bool init(const char *project);
  void shutdown();
  void counter(const char *name, int value);
  void counter(const char *name, int value, const char *tag, const char *tagValue);
  void time(const char *name, int ms);
};

extern StatSender stat_sender;
