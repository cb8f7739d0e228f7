"""The directed skill graph of an agent: an edge leads from a selector to
each child, from a coordinated set to each member skill and from a
population skill to each population's skill."""


class SkillGraph:
    def __init__(self):
        self._successors = {}

    def add_node(self, name):
        self._successors.setdefault(name, [])

    def add_edge(self, parent, child):
        self.add_node(parent)
        self.add_node(child)
        if child not in self._successors[parent]:
            self._successors[parent].append(child)

    @property
    def nodes(self):
        return list(self._successors)

    @property
    def edges(self):
        return [(p, c) for p, children in self._successors.items() for c in children]

    def successors(self, name):
        if name not in self._successors:
            raise KeyError(f"{name!r} is not a node of the skill graph")
        return iter(list(self._successors[name]))

    def predecessors(self, name):
        return iter([p for p, children in self._successors.items() if name in children])

    def find_cycle(self):
        """A list of names that closes a cycle (first name repeated last), or None."""
        state, stack = {}, []

        def visit(node):
            state[node] = 1
            stack.append(node)
            for child in self._successors[node]:
                if state.get(child) == 1:
                    return stack[stack.index(child):] + [child]
                if child not in state:
                    found = visit(child)
                    if found:
                        return found
            stack.pop()
            state[node] = 2
            return None

        for node in self._successors:
            if node not in state:
                found = visit(node)
                if found:
                    return found
        return None
