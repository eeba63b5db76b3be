// The talkback endpoints as the program makes them: the task clock on the
// shared task context, the real transport (tb_websocket_client_t) and
// coordinator discovery as the client "veltrano-talkback".
//
//     auto cx = tb_shared_task_thread_cx();      // held until the mixer is gone
//     mixer.set_talkback_factory(tb_program_factory(tb_program_env(app_config(), cx, post_to_gui)));
//
// Threads: both functions on the GUI thread at start-up; the factory on the
// GUI thread (the mixer calls it there). `release_on_gui` runs its argument
// later on the GUI thread; discovery answers come on the GUI thread too
// (coord_recv_t), so the GUI loop must run while endpoints connect.
// Failures: none here; the endpoints report and retry on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/auth_config.h"
#include "mixer/tb_link.h"
#include "talkback/tb_task_thread_cx.h"
#include "talkback/tb_transport.h"

// `config` outlives every endpoint made with the result.
tb_encoder_env_t tb_program_env(const auth_config_it& config, std::shared_ptr<tb_task_thread_cx_t> cx,
                                std::function<void(std::function<void()>)> release_on_gui);

// One endpoint per call, with the session's local id (0: the transmitter's own).
std::function<std::shared_ptr<tb_encoder_it>(uint32_t)> tb_program_factory(tb_encoder_env_t env);
