"""The harness itself: the services the other tests stand on are real."""
import asyncio


def test_redis_server_answers_and_is_flushed(redis_url):
    import redis.asyncio as aioredis

    async def run():
        client = aioredis.from_url(redis_url)
        assert await client.dbsize() == 0
        await client.xadd("vexor.test", {"data": "{}"})
        assert await client.xlen("vexor.test") == 1
        await client.aclose()

    asyncio.run(run())


def test_kubernetes_client_talks_to_local_api(kube_api):
    from kubernetes import client, config

    kube_api.put("example.io", "v1alpha1", "default", "things", "t1", {"spec": {"replicas": 1}})
    config.load_kube_config(config_file=kube_api.kubeconfig)
    api = client.CustomObjectsApi()
    got = api.get_namespaced_custom_object("example.io", "v1alpha1", "default", "things", "t1")
    assert got["spec"]["replicas"] == 1
    api.patch_namespaced_custom_object_scale("example.io", "v1alpha1", "default", "things", "t1",
                                             {"spec": {"replicas": 3}})
    assert kube_api.get("example.io", "v1alpha1", "default", "things", "t1")["spec"]["replicas"] == 3
    method, path, body, _ = kube_api.requests[-1]
    assert (method, path, body) == ("PATCH", "/apis/example.io/v1alpha1/namespaces/default/things/t1/scale",
                                    {"spec": {"replicas": 3}})


def test_telemetry_recorder(telemetry):
    from vexor_core.singletons.telemetry_historian import telemetry_historian

    telemetry_historian.sink(category="c", category_sub="s", data={"x": 1})
    assert telemetry == [{"category": "c", "category_sub": "s", "data": {"x": 1}}]


def test_rllib_ppo_trains_one_iteration(ray_session):
    from ray.rllib.algorithms.ppo import PPOConfig

    config = (PPOConfig().environment("CartPole-v1").framework("torch")
              .rollouts(num_rollout_workers=0)
              .training(train_batch_size=128, sgd_minibatch_size=64, num_sgd_iter=1))
    algo = config.build()
    try:
        result = algo.train()
        assert result["training_iteration"] == 1
        assert result["num_env_steps_sampled"] >= 128
    finally:
        algo.stop()
