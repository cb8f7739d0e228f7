"""A training environment driven by a script, for the validators' edge cases.

``step(episode, index, action)`` gives each step's result (or raises);
``reset(episode)`` each reset's. Episodes and steps count from 1. Both faces
are offered: synchronous ``reset``/``step`` and the coroutines
``zantrel_reset``/``_step_async``. The teacher records every hook call and
answers through ``answers(hook, call_number)`` (awaitables by default).
"""


class CountingSpace:
    def __init__(self):
        self.calls = 0

    def sample(self):
        self.calls += 1
        return self.calls


def run_forever(episode, index, action):
    return f"o{episode}.{index}", 1.0, False, False, {}


class RecordingTeacher:
    HOOKS = ("compute_reward", "compute_action_mask", "compute_success_criteria", "compute_termination",
             "transform_sensors", "transform_action", "is_compute_done")

    def __init__(self, answers=None):
        self.calls = []
        self.answers = answers or (lambda hook, n: f"{hook}:{n}")
        for hook in self.HOOKS:
            setattr(self, hook, self._hook(hook))

    def _hook(self, hook):
        def call(*args):
            self.calls.append((hook, args))
            n = sum(1 for name, _ in self.calls if name == hook)
            value = self.answers(hook, n)

            async def answer():
                if isinstance(value, BaseException):
                    raise value
                return value

            return answer()

        return call


class ScriptedEnv:
    def __init__(self, step=run_forever, reset=None, teacher=None):
        self.step_script = step
        self.reset_script = reset or (lambda episode: (f"r{episode}", {"reset": True}))
        self.action_space = CountingSpace()
        self.teacher = teacher or RecordingTeacher()
        self.episode = 0
        self.index = 0
        self.resets = 0
        self.steps = 0
        self.prev_vexor_obs = "prev"

    def reset(self):
        self.episode += 1
        self.index = 0
        self.resets += 1
        return self.reset_script(self.episode)

    def step(self, action):
        self.index += 1
        self.steps += 1
        result = self.step_script(self.episode, self.index, action)
        self.prev_vexor_obs = f"prev{self.episode}.{self.index}"
        return result

    async def zantrel_reset(self):
        return self.reset()

    async def _step_async(self, action):
        return self.step(action)

    def get_teacher(self):
        return self.teacher
