// Writes golden.txt: what Go's encoding/json writes and reads for the cases json_test.cpp mirrors.
//
//	cd base/testdata/json && go run gen.go > golden.txt
//
// Lines are tab-separated; inputs and multi-line outputs are hex:
//
//	marshal <name> ok|err <compact output or error text>
//	indent  <name> <hex output>
//	parse   <hex input> ok|err <compact re-marshal of the value or error text>
//	decode  <name> <hex input> <compact record after decoding> <error text or empty>
//	float   <bits as hex> <Go's text>            (float64)
//	float32 <bits as hex> <Go's text>
//
// Go before 1.22 writes \b and \f as \u0008 and \u000c; current Go writes the short forms, and so
// does our writer, so older outputs are brought to the current form here.
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"math/rand"
	"strings"
)

// current rewrites \u0008 and \u000c escapes in marshalled output to \b and \f.
func current(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		if s[i] != '\\' {
			b.WriteByte(s[i])
			continue
		}
		switch {
		case strings.HasPrefix(s[i:], `\u0008`):
			b.WriteString(`\b`)
			i += 5
		case strings.HasPrefix(s[i:], `\u000c`):
			b.WriteString(`\f`)
			i += 5
		default:
			b.WriteString(s[i : i+2])
			i++
		}
	}
	return b.String()
}

func marshal(v any) string {
	out, err := json.Marshal(v)
	if err != nil {
		return "err\t" + err.Error()
	}
	return "ok\t" + current(string(out))
}

type order struct {
	Zeta  string `json:"zeta"`
	Alpha int    `json:"alpha"`
	Mid   bool   `json:"mid"`
}

type nulls struct {
	Absent   *[]string       `json:"absent"`
	Empty    []string        `json:"empty"`
	NilMap   *map[string]int `json:"nilMap"`
	EmptyMap map[string]int  `json:"emptyMap"`
	Ptr      *int            `json:"ptr"`
}

type point struct {
	X int `json:"x"`
	Y int `json:"y"`
}

type omit struct {
	A string         `json:"a,omitempty"`
	B int            `json:"b,omitempty"`
	C bool           `json:"c,omitempty"`
	D float64        `json:"d,omitempty"`
	E []string       `json:"e,omitempty"`
	F map[string]int `json:"f,omitempty"`
	G *int           `json:"g,omitempty"`
	H *int           `json:"h,omitempty"`
	I any            `json:"i,omitempty"`
	J point          `json:"j,omitempty"`
	K *[]string      `json:"k,omitempty"`
	N int            `json:"n"`
}

type nested struct {
	ID     string           `json:"ID"`
	Where  point            `json:"where"`
	Path   []point          `json:"path"`
	ByName map[string]point `json:"byName"`
	Raw    any              `json:"raw"`
	Note   string           `json:"note,omitempty"`
}

func marshalCases() [][2]string {
	zero := 0
	floats := []float64{3.0, 0.1, 1e-7, 1e21, 1e20, 100, math.Copysign(0, -1), 0, 1e-6, 1.234e-6,
		123456789012345678, 5e-324, math.MaxFloat64, 2.5e-8, 1.5, -2.75, 123456.789, 1e100, 0.000001,
		9.999999999999999e20, 33.3333, 1 << 53, -1e-7}
	ctl := ""
	for c := 0; c < 0x20; c++ {
		ctl += string(rune(c))
	}
	ctl += "\x7f"
	return [][2]string{
		{"html_map", marshal(map[string]any{"b": 1, "a": "<&>"})},
		{"floats", marshal(floats)},
		{"float32", marshal([]float32{0.1, 1e-7, 3.4e38, 16777216, 1.5, 0.3})},
		{"ints", marshal([]any{int64(math.MinInt64), int64(math.MaxInt64), uint64(math.MaxUint64), 0, -1})},
		{"control", marshal(ctl)},
		{"separators", marshal("a\u2028b\u2029c")},
		{"unicode", marshal("é中文😀 \"q\" \\ /")},
		{"invalid_ff", marshal("\xff")},
		{"invalid_mixed", marshal("a\xffb\x80c")},
		{"invalid_truncated", marshal("\xe2\x80")},
		{"invalid_surrogate", marshal("\xed\xa0\x80")},
		{"invalid_overlong", marshal("\xc0\xaf")},
		{"invalid_too_big", marshal("\xf4\x90\x80\x80")},
		{"valid_replacement", marshal("\xef\xbf\xbd")},
		{"map_keys", marshal(map[string]int{"<k>": 1, "\xff": 2, "é": 3, "10": 4, "9": 5, "B": 6, "_": 7, "a": 8})},
		{"order", marshal(order{Zeta: "z", Alpha: 1, Mid: true})},
		{"nulls", marshal(nulls{Empty: []string{}, EmptyMap: map[string]int{}})},
		{"omit_zero", marshal(omit{E: []string{}, F: map[string]int{}, D: math.Copysign(0, -1)})},
		{"omit_set", marshal(omit{A: "a", B: -1, C: true, D: 0.5, E: []string{"e"}, F: map[string]int{"f": 1},
			H: &zero, I: []any{}, J: point{1, 2}, K: &[]string{}, N: 0})},
		{"nested", marshal(nested{ID: "i", Where: point{1, 2}, Path: []point{{3, 4}},
			ByName: map[string]point{"b": {5, 6}, "a": {7, 8}}, Raw: []any{1, "x", nil, true}})},
		{"empty_containers", marshal([]any{map[string]any{}, []any{}, ""})},
		{"nan", marshal(math.NaN())},
		{"pos_inf", marshal(math.Inf(1))},
		{"neg_inf", marshal([]float64{1, math.Inf(-1)})},
	}
}

func indentCases() [][2]string {
	v := nested{ID: "i", Where: point{1, 2}, Path: []point{}, ByName: map[string]point{}, Raw: []any{1, []any{}, map[string]any{}}}
	a, _ := json.MarshalIndent(v, "", "  ")
	b, _ := json.MarshalIndent(v, "> ", "\t")
	c, _ := json.MarshalIndent(5, "", "  ")
	d, _ := json.MarshalIndent(map[string]any{}, "", "  ")
	e, _ := json.MarshalIndent([]any{"<\b>"}, "", "  ")
	return [][2]string{
		{"nested", hex.EncodeToString([]byte(current(string(a))))},
		{"prefix_tab", hex.EncodeToString([]byte(current(string(b))))},
		{"scalar", hex.EncodeToString([]byte(current(string(c))))},
		{"empty_object", hex.EncodeToString([]byte(current(string(d))))},
		{"escapes", hex.EncodeToString([]byte(current(string(e))))},
	}
}

var parseInputs = []string{
	// values
	`{"a":1,"b":[true,false,null],"c":"x"}`, " [1, 2 ] ", "\t\r\n 1 \n", `{}`, `[]`, `""`,
	`"\ud83d\ude00"`, `"\ud800"`, `"\udc00"`, `"\ud800\u0041"`, `"\ud800\ud800\udc00"`, `"\u00e9\/\"\\\b\f\n\r\t"`,
	`"\u0000"`, "\"\xff\"", "\"a\xe2\x80b\"", "\"\xed\xa0\x80\"", "\"\x7f\"",
	`-0`, `0`, `1e-7`, `1.5`, `123`, `-123`, `1E2`, `1e+2`, `-1.25e-3`, `1e-400`, `{"a":1,"a":2}`,
	`{"b":{"d":1,"c":2},"a":[{"z":0,"y":1}]}`,
	// syntax errors
	``, `   `, `{`, `[`, `[1`, `[1,`, `{"a"`, `{"a":`, `{"a":1`, `"abc`, `"\`, `"\u12`,
	`[1,]`, `[1 2]`, `{"a" 1}`, `{"a":1 "b":2}`, `{,}`, `{"a":1,}`, `{"a":}`, `{1:2}`, `{"a":1}}`, `1 2`,
	`tru`, `trux`, `nul`, `nulx`, `fals`, `falsy`, `t`, `nil`,
	`01`, `-01`, `-`, `-a`, `1.`, `1.e`, `1e`, `1e+`, `1ex`, `.5`, `+1`, `1.5.3`,
	"\"a\nb\"", "\"a\tb\"", `"\x"`, `"\u12g4"`, `'a'`, `x`, "\xef\xbb\xbf{}", "\xff", "\x7f", "\x00",
	"\xa0", "\xad", "\x85", "\xe9", `\`, "\x01", "\x1b", "\v", "\a", "\b",
	// numbers Go cannot hold
	`[1e400]`, `[1e400, x]`, `-1e400`,
}

type Inner struct {
	X int    `json:"x"`
	S string `json:"s"`
}

type Rec struct {
	Name  string         `json:"name"`
	Count int            `json:"count"`
	Big   int64          `json:"big"`
	Small uint8          `json:"small"`
	U32   uint32         `json:"u32"`
	Ratio float64        `json:"ratio"`
	F32   float32        `json:"f32"`
	On    bool           `json:"on"`
	Tags  []string       `json:"tags"`
	Nums  []int          `json:"nums"`
	Opt   *int           `json:"opt"`
	Opts  *[]string      `json:"opts"`
	Inner Inner          `json:"inner"`
	Items []Inner        `json:"items"`
	Dict  map[string]int `json:"dict"`
	Raw   any            `json:"raw"`
	ID    string         `json:"ID"`
	Id    string         `json:"id"`
}

func prefilled() Rec {
	return Rec{Name: "old", Count: 7, Tags: []string{"t1", "t2"}, Nums: []int{}, Items: []Inner{},
		Inner: Inner{X: 1, S: "i"}, Dict: map[string]int{"keep": 1, "over": 2}, Raw: "r"}
}

var decodeInputs = [][2]string{
	{"exact_then_fold", `{"NAME":"n","Count":3,"ID":"exact","Id":"fold","id":"lower"}`},
	{"fold_first_field", `{"iD":"x"}`},
	{"mismatch_goes_on", `{"count":"7","name":"ok","on":1,"tags":["a"],"ratio":"1","inner":"s"}`},
	{"float_into_int", `{"count":1.5}`},
	{"bool_into_int", `{"count":true}`},
	{"array_into_int", `{"count":[1]}`},
	{"object_into_int", `{"count":{}}`},
	{"number_into_string", `{"name":5}`},
	{"bool_into_string", `{"name":true}`},
	{"array_into_string", `{"name":[]}`},
	{"object_into_string", `{"name":{"a":1}}`},
	{"uint8_too_big", `{"small":300}`},
	{"uint8_negative", `{"small":-1}`},
	{"uint8_max", `{"small":255}`},
	{"uint32_too_big", `{"u32":4294967296}`},
	{"int64_too_big", `{"big":9223372036854775808}`},
	{"int64_min", `{"big":-9223372036854775808}`},
	{"minus_zero_int", `{"count":-0}`},
	{"minus_zero_uint", `{"u32":-0}`},
	{"minus_zero_float", `{"ratio":-0}`},
	{"string_into_float", `{"ratio":"1"}`},
	{"string_into_float32", `{"f32":"x"}`},
	{"float32_text", `{"f32":0.1}`},
	{"string_into_bool", `{"on":"true"}`},
	{"number_into_bool", `{"on":1}`},
	{"string_into_slice", `{"tags":"x"}`},
	{"slice_replaced", `{"tags":["a"]}`},
	{"element_mismatch", `{"nums":[1,"x",3]}`},
	{"array_into_map", `{"dict":[]}`},
	{"map_value_mismatch", `{"dict":{"a":"x"}}`},
	{"map_merges", `{"dict":{"over":5,"new":6}}`},
	{"nested_field", `{"inner":{"x":"bad","s":"ok"}}`},
	{"nested_in_slice", `{"items":[{"x":1},{"x":"bad"}]}`},
	{"number_into_struct", `{"inner":5}`},
	{"object_into_slice", `{"items":{}}`},
	{"pointer_mismatch", `{"opt":"x"}`},
	{"pointer_set", `{"opt":5,"opts":[]}`},
	{"nulls", `{"name":null,"count":null,"inner":null,"raw":null,"opt":null,"opts":null}`},
	{"unknown_keys", `{"zzz":1,"name":"n","nested":{"a":[1]}}`},
	{"raw_value", `{"raw":[1,"x",{"a":2,"b":1},null]}`},
	{"duplicate_key", `{"count":1,"count":2}`},
	{"invalid_utf8", "{\"name\":\"a\xffb\",\"ID\":\"\\ud800\"}"},
	{"syntax_error", `{"name":"n",}`},
	{"empty_body", ``},
	{"space_body", " \n\t"},
	{"top_array", `[]`},
	{"top_string", `"x"`},
	{"top_null", `null`},
}

// floatCases gives fixed pseudo-random floats over all exponents, and round numbers near the
// boundaries between fixed and exponent form.
func floatCases() (f64 []float64, f32 []float32) {
	rng := rand.New(rand.NewSource(1))
	for i := 0; i < 300; i++ {
		f := math.Float64frombits(rng.Uint64())
		if math.IsNaN(f) || math.IsInf(f, 0) {
			continue
		}
		f64 = append(f64, f, rng.Float64()*math.Pow(10, float64(rng.Intn(60)-30)))
		if g := math.Float32frombits(rng.Uint32()); !math.IsNaN(float64(g)) && !math.IsInf(float64(g), 0) {
			f32 = append(f32, g)
		}
	}
	for e := -9; e <= 23; e++ {
		p := math.Pow(10, float64(e))
		f64 = append(f64, p, math.Nextafter(p, 0), -p*1.5)
		f32 = append(f32, float32(p), float32(p)*1.5)
	}
	return f64, f32
}

func main() {
	for _, c := range marshalCases() {
		fmt.Printf("marshal\t%s\t%s\n", c[0], c[1])
	}
	for _, c := range indentCases() {
		fmt.Printf("indent\t%s\t%s\n", c[0], c[1])
	}
	for _, in := range parseInputs {
		var v any
		res := ""
		if err := json.Unmarshal([]byte(in), &v); err != nil {
			res = "err\t" + err.Error()
		} else {
			res = marshal(v)
		}
		fmt.Printf("parse\t%s\t%s\n", hex.EncodeToString([]byte(in)), res)
	}
	for _, c := range decodeInputs {
		r := prefilled()
		msg := ""
		if err := json.Unmarshal([]byte(c[1]), &r); err != nil {
			msg = err.Error()
		}
		out, _ := json.Marshal(r)
		fmt.Printf("decode\t%s\t%s\t%s\t%s\n", c[0], hex.EncodeToString([]byte(c[1])), current(string(out)), msg)
	}
	f64, f32 := floatCases()
	for _, f := range f64 {
		out, _ := json.Marshal(f)
		fmt.Printf("float\t%016x\t%s\n", math.Float64bits(f), out)
	}
	for _, f := range f32 {
		out, _ := json.Marshal(f)
		fmt.Printf("float32\t%08x\t%s\n", math.Float32bits(f), out)
	}
}
