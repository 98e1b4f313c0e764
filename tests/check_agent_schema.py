#!/usr/bin/env python3
"""The agent file schema against the program and the guide.

files: every *.json file under the given folders that is well-formed JSON is valid for the
schema exactly when the program (agent_check_tool) finds nothing wrong with it.

examples: every ```json block of the given Markdown files is an agent file (or a part of one,
named after "json": members, widget, memory, goal, rule) that the schema and the program both
accept; ```json fragment blocks are left alone; a ```json broken <name> block must be refused,
and the next fenced block, a ```text one, holds the program's words for it.
"""
import argparse
import json
import pathlib
import re
import subprocess
import sys
import tempfile

from jsonschema import Draft202012Validator

# What a part of an agent file is placed into to make a whole file.
WRAPPERS = {
    "": "{}",
    "members": "{{{}}}",
    "widget": '{{"widgets": [{}]}}',
    "memory": '{{"memory": [{}]}}',
    "goal": '{{"goals": [{}]}}',
    "rule": '{{"when-result": [{}]}}',
}

BLOCK = re.compile(r"^```json([^\n]*)\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)
FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def next_text_block(text, start):
    """The body of the fenced block after start when it is a ```text block."""
    fence = FENCE.search(text, start)
    return fence.group(2) if fence and fence.group(1) == "text" else None


def no_constants(name):
    raise ValueError(f"{name} is not JSON")


def strict_json(text):
    """The value of a JSON text, or None when it is not well-formed."""
    try:
        return json.loads(text, parse_constant=no_constants)
    except ValueError:
        return None


def schema_errors(validator, value):
    return [f"{'/'.join(str(p) for p in e.absolute_path) or '(top)'}: {e.message}"
            for e in validator.iter_errors(value)]


def program_problems(checker, path):
    run = subprocess.run([checker, str(path)], capture_output=True, text=True, check=False)
    if run.returncode not in (0, 1):
        raise RuntimeError(f"{checker} {path}: {run.stderr.strip()}")
    return run.stdout.splitlines()


def check_files(validator, checker, folders):
    failures, compared, valid, skipped = [], 0, 0, 0
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob("*.json")):
            if not path.is_file():
                continue
            data = path.read_bytes()
            try:
                value = strict_json(data.decode("utf-8"))
            except UnicodeDecodeError:
                value = None
            if value is None:
                skipped += 1
                continue
            compared += 1
            errors = schema_errors(validator, value)
            problems = program_problems(checker, path)
            if bool(errors) != bool(problems):
                failures.append(f"{path}: schema {'refuses' if errors else 'accepts'}, program "
                                f"{'refuses' if problems else 'accepts'}\n  schema: {errors}\n"
                                f"  program: {problems}")
            if "default_agents" in path.parts and (errors or problems):
                failures.append(f"{path}: a default agent must be valid: {errors} {problems}")
            valid += not errors
    print(f"{compared} files compared ({valid} valid, {compared - valid} invalid), "
          f"{skipped} not well-formed JSON skipped")
    if valid == 0 or valid == compared:
        failures.append("the files must include both valid and invalid agents")
    return failures


def check_examples(validator, checker, documents):
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for document in documents:
            text = pathlib.Path(document).read_text(encoding="utf-8")
            count = 0
            for match in BLOCK.finditer(text):
                count += 1
                info, body = match.group(1).split(), match.group(2)
                line = text.count("\n", 0, match.start()) + 1
                where = f"{document}:{line}"
                kind = info[0] if info else ""
                if kind == "fragment":
                    continue
                if kind == "broken":
                    name = info[1] if len(info) > 1 else "broken.json"
                    path = pathlib.Path(scratch) / name
                    path.write_text(body, encoding="utf-8")
                    said = program_problems(checker, path)
                    expected = next_text_block(text, match.end())
                    if strict_json(body) is not None and not schema_errors(
                            validator, strict_json(body)):
                        failures.append(f"{where}: the broken example is a valid agent")
                    if expected is None:
                        failures.append(f"{where}: no ```text block with the program's words")
                    elif said != expected.splitlines():
                        failures.append(f"{where}: the program says {said}, the guide "
                                        f"{expected.splitlines()}")
                    if not said:
                        failures.append(f"{where}: the program finds nothing wrong")
                    continue
                if kind not in WRAPPERS:
                    failures.append(f"{where}: unknown example kind '{kind}'")
                    continue
                whole = WRAPPERS[kind].format(body) if kind else body
                value = strict_json(whole)
                if value is None:
                    failures.append(f"{where}: not well-formed JSON")
                    continue
                errors = schema_errors(validator, value)
                if errors:
                    failures.append(f"{where}: {errors}")
                path = pathlib.Path(scratch) / "example.json"
                path.write_text(whole, encoding="utf-8")
                problems = program_problems(checker, path)
                if problems:
                    failures.append(f"{where}: the program says {problems}")
            print(f"{document}: {count} JSON examples")
            if count == 0:
                failures.append(f"{document}: no JSON examples")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--schema", required=True)
    parser.add_argument("--checker", required=True)
    parser.add_argument("mode", choices=["files", "examples"])
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()

    schema = json.loads(pathlib.Path(args.schema).read_text(encoding="utf-8"))
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)
    if args.mode == "files":
        failures = check_files(validator, args.checker, args.paths)
    else:
        failures = check_examples(validator, args.checker, args.paths)
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
