/*
 * Builds the environment that the program's talkback encoders share, and a factory that makes one
 * encoder per local id from it. The task clock and the websocket transport factory both run on the
 * given task context, and discovery asks the coordinator for a session's websocket address.
 */
#include "talkback/tb_program.h"

#include <utility>

#include "service/http/coord_recv.h"
#include "talkback/tb_encoder.h"
#include "talkback/tb_task_clock.h"
#include "talkback/tb_websock_client.h"

tb_encoder_env_t tb_program_env(const auth_config_it& config, std::shared_ptr<tb_task_thread_cx_t> cx,
                                std::function<void(std::function<void()>)> release_on_gui)
{
    tb_encoder_env_t env;
    env.clock = tb_make_task_clock(cx);
    tb_transport_options_t options;
    options.cx = std::move(cx);
    options.release_elsewhere = std::move(release_on_gui);
    env.make_transport = tb_make_websocket_client_factory(std::move(options));
    // The config is captured by address, not copied, so it must outlive every endpoint whose
    // discover call can still run.
    const auth_config_it* c = &config;
    env.discover = [c](const std::string& coord_url, const std::string& sess_id,
                       std::function<void(const con_recv_t&)> done) {
        coord_recv_t::discover_ws_async(*c, coord_recv_t::veltrano_talkback, coord_url, sess_id, done);
    };
    return env;
}

std::function<std::shared_ptr<tb_encoder_it>(uint32_t)> tb_program_factory(tb_encoder_env_t env)
{
    return [env = std::move(env)](uint32_t local_id) -> std::shared_ptr<tb_encoder_it> {
        return std::make_shared<tb_encoder_t>(static_cast<int>(local_id), env);
    };
}
