"""A learned skill of an agent."""


class Skill:
    """A skill: its name, its action space and where its trained policy lies.

    ``checkpoint_uri`` is the skill checkpoint location (the algorithm
    checkpoint that training writes); the ONNX policy file is written next to
    it under the skill's name.
    """

    def __init__(self, name, action_space=None, checkpoint_uri=None, observation_space=None):
        self.name = name
        self.action_space = action_space
        self.checkpoint_uri = checkpoint_uri
        self.observation_space = observation_space

    def get_name(self):
        return self.name

    def get_action_space(self):
        return self.action_space

    def get_checkpoint_uri(self):
        return self.checkpoint_uri

    def set_checkpoint_uri(self, uri):
        self.checkpoint_uri = uri

    def __repr__(self):
        return f"{type(self).__name__}({self.name!r})"
