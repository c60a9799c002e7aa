// jemalloc's settings for the server, compiled into the executables that link jemalloc. The
// allocator reads them before main runs, so no environment variable and no restart are needed;
// a MALLOC_CONF the user sets is read after them and wins.
//
// - A background thread purges the pages of freed blocks once the decay time has passed, also
//   while no request allocates, so an idle process gives back what a burst of large bodies left
//   behind. Pages of blocks freed more recently stay, and the next request's body reuses them
//   without faulting them in again. Blocks of many megabytes go back at once whatever this says
//   (jemalloc's own rule for oversized blocks).
// - No thread caches. A thread's cache keeps slots and freed blocks of every size the thread has
//   used, and with a thread per connection and a pinger per stream that would multiply the
//   memory of every idle stream; the arenas, each shared by a few threads, serve small blocks
//   about as fast for this server.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,tcache:false";
}
