// The Go side of the gob codec's tests: Go's own encoding/gob and net/rpc, standard library only.
//
//	gobpeer reencode   reads a gob stream of Samples on stdin, writes them again as a new stream
//	gobpeer batch      reads inputs framed as a 4-byte little-endian length and the bytes; for
//	                   each prints "ok <hex of the re-encoded Samples>" or "err <reason>"
//	gobpeer serve      net/rpc server of service "T" on 127.0.0.1:0; prints its address
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/gob"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"net"
	"net/netip"
	"net/rpc"
	"os"
	"time"
)

type Inner struct {
	Name string
	N    uint64
}

type Sample struct {
	B    bool
	I    int64
	U    uint64
	F    float64
	S    string
	Raw  []byte
	List []string
	Map  map[string]int
	Arr  [3]int
	In   Inner
	Ins  []Inner
	P    netip.Prefix
	A    netip.Addr
	Opt  *Inner
}

// countingReader counts the bytes the decoder took. It is an io.ByteReader, so that the decoder
// reads through it directly rather than through a read-ahead buffer.
type countingReader struct {
	r *bufio.Reader
	n int64
}

func (c *countingReader) ReadByte() (byte, error) {
	b, err := c.r.ReadByte()
	if err == nil {
		c.n++
	}
	return b, err
}

func (c *countingReader) Read(b []byte) (int, error) {
	n, err := c.r.Read(b)
	c.n += int64(n)
	return n, err
}

// reencode decodes every Sample of the stream in r and writes them to w as one new stream.
func reencode(r io.Reader, w io.Writer) error {
	cr := &countingReader{r: bufio.NewReader(r)}
	dec := gob.NewDecoder(cr)
	enc := gob.NewEncoder(w)
	for {
		var s Sample
		before := cr.n
		if err := dec.Decode(&s); err != nil {
			// The decoder also reports a value cut inside its message as io.EOF; only an end
			// before any further byte is the stream's end.
			if err == io.EOF && cr.n == before {
				return nil
			}
			return err
		}
		if err := enc.Encode(&s); err != nil {
			return err
		}
	}
}

// framesFit tells whether every message length of a stream lies within it, so that a mutated
// length never makes the decoder reserve more than the input holds.
func framesFit(b []byte) bool {
	for len(b) > 0 {
		c := b[0]
		var n uint64
		if c < 0x80 {
			n, b = uint64(c), b[1:]
		} else {
			k := 256 - int(c)
			if k > 8 || len(b) < 1+k {
				return false
			}
			for _, x := range b[1 : 1+k] {
				n = n<<8 | uint64(x)
			}
			b = b[1+k:]
		}
		if n > uint64(len(b)) {
			return false
		}
		b = b[n:]
	}
	return true
}

func batch() error {
	in := bufio.NewReader(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for {
		var n uint32
		if err := binary.Read(in, binary.LittleEndian, &n); err != nil {
			if err == io.EOF {
				return nil
			}
			return err
		}
		b := make([]byte, n)
		if _, err := io.ReadFull(in, b); err != nil {
			return err
		}
		if !framesFit(b) {
			fmt.Fprintln(out, "err frame")
			continue
		}
		var re bytes.Buffer
		if err := reencode(bytes.NewReader(b), &re); err != nil {
			fmt.Fprintln(out, "err", err)
			continue
		}
		fmt.Fprintln(out, "ok", hex.EncodeToString(re.Bytes()))
	}
}

type T struct{}

func (T) Echo(a Sample, r *Sample) error { *r = a; return nil }
func (T) Fail(a Sample, r *Sample) error { return errors.New("failed: " + a.S) }

// Sleep answers after a.I milliseconds, so that calls overlap.
func (T) Sleep(a Sample, r *Sample) error {
	time.Sleep(time.Duration(a.I) * time.Millisecond)
	*r = a
	return nil
}

func serve() error {
	srv := rpc.NewServer()
	if err := srv.RegisterName("T", T{}); err != nil {
		return err
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	fmt.Println(ln.Addr().String())
	os.Stdout.Sync()
	// The test closes stdin when it is done.
	go func() { io.Copy(io.Discard, os.Stdin); os.Exit(0) }()
	srv.Accept(ln)
	return nil
}

func main() {
	var err error
	switch mode := os.Args[1]; mode {
	case "reencode":
		w := bufio.NewWriter(os.Stdout)
		err = reencode(os.Stdin, w)
		w.Flush()
	case "batch":
		err = batch()
	case "serve":
		err = serve()
	default:
		err = errors.New("unknown mode " + mode)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "gobpeer:", err)
		os.Exit(1)
	}
}
