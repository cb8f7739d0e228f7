"""Small settings of a coordinated skill for training tests: one local
learner, tiny batches and network, the given number of rollout workers."""
from vexor_core.config.skill_options import SkillCoordinatedOptions


def small_settings(workers=0, batch=64, fc_layers=(16,)):
    cfg = SkillCoordinatedOptions()
    cfg.learning.train_batch_size = batch
    cfg.model.fc_layers = list(fc_layers)
    cfg.resources.workers = workers
    cfg.resources.learner_workers = 0
    cfg.resources.num_cpus_per_worker = 1
    cfg.resources.rollout_fragment_length = 0
    return cfg
