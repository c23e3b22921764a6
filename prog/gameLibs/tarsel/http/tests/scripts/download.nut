// One download of KORVO_HTTP_TEST_URL to KORVO_HTTP_TEST_TARGET without preallocation, polled until it is in place.
let http = require("korvo.http")
let fs = require("korvo.fs")
let { getenv } = require("system")
let { get_time_msec } = require("korvo.time")
let target = getenv("KORVO_HTTP_TEST_TARGET")
http.httpDownload({url = getenv("KORVO_HTTP_TEST_URL"), filepath = target, doneEventId = "done", id = "k",
  preallocateFile = false})
let start = get_time_msec()
while (!fs.file_exists(target) || fs.read_text_from_file(target) == "old") {
  if (get_time_msec() - start > 20000)
    throw "not finished"
  http.poll()
}
